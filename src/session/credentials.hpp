#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sys.hpp"

// Credentials that systemd passes to the service as files (LoadCredential=), readable by the
// service's user only and present in no process environment.
namespace korvex::session {

// The content of the credential `name` in `directory` ($CREDENTIALS_DIRECTORY, null when unset):
// std::nullopt when there is no such directory or file; otherwise the whole file, or the error
// "cannot read the credential <path>: <description> (os error <n>)".
Result<std::optional<std::string>> read_credential(sys::Sys& sys, const char* directory,
                                                   std::string_view name);

}  // namespace korvex::session
