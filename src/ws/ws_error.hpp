#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"

// The client's errors: a category prefix followed by the detail, with the detail repeated as
// the first cause ("IO error: Connection refused (os error 111): Connection refused (os error
// 111)" once rendered).
namespace korvex::ws {

Error http_format_error(std::string_view reason);  // "HTTP format error: "
Error url_error(std::string_view reason);          // "URL error: "
Error io_error(int errnum);                        // "IO error: <description> (os error <n>)"
Error io_error(std::string_view reason);           // "IO error: "
Error protocol_error(std::string_view reason);     // "WebSocket protocol error: "
Error capacity_error(std::string_view reason);     // "Space limit exceeded: "
// "UTF-8 encoding error: invalid utf-8 sequence of <length> bytes from index <index>" or
// "UTF-8 encoding error: incomplete utf-8 byte sequence from index <index>".
Error utf8_error(const utf8::Fault& fault);
// "IO error: <what failed>" with the OS error as its cause, for a failure the OS error alone does
// not explain: "IO error: cannot start the lookup thread: Resource temporarily unavailable (os
// error 11)".
Error io_error(std::string_view what_failed, int errnum);
// "proxy error: <detail's message>", the detail's causes after it: a proxy's failures are new to
// the client and not repeated as their own cause ("proxy error: Connection refused (os error
// 111)").
Error proxy_error(const Error& detail);
Error proxy_error(std::string_view reason);
// "TLS error: <detail's message>", the detail's causes after it, said once like a proxy's
// ("TLS error: certificate verify failed: unable to get local issuer certificate").
Error tls_error(const Error& detail);
// "HTTP error: 404 Not Found", the one error without a cause.
Error http_status_error(int status, std::string_view reason_phrase);

}  // namespace korvex::ws
