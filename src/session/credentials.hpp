#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sys.hpp"

// Credentials that systemd passes to the service as files (LoadCredential=), readable by the
// service's user only and present in no process environment.
namespace korvex::session {

// The most a secret may hold. A shared secret is a token of tens of bytes, a signed one (a JWT
// with claims) a few KiB; 64 KiB is far above either and still a small hello, where a file left
// in the secret's place by mistake (a log, an image) is refused at once.
inline constexpr std::size_t kSecretLimit = 64 * 1024;

// The content of the credential `name` in `directory` (systemd's, empty when there is none):
// std::nullopt when there is no such directory or file; otherwise the whole file, read as
// read_regular_file reads it (a regular file of at most `limit` bytes), or the error "cannot read
// the credential <path>: <read_regular_file's reason>".
Result<std::optional<std::string>> read_credential(sys::Sys& sys, std::string_view directory,
                                                   std::string_view name, std::size_t limit);

}  // namespace korvex::session
