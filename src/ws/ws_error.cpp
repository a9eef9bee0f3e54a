/*
 * Builds the client's errors by putting a category prefix before a detail. Most go through
 * prefixed, which passes the detail to Error::with_detail as an Error of its own; the TLS and
 * proxy overloads that take an Error extend its message and carry its causes over unchanged.
 */
#include "ws/ws_error.hpp"

#include <string>

namespace korvex::ws {
namespace {

Error prefixed(std::string_view prefix, std::string_view reason) {
    return Error::with_detail(prefix, Error::plain(std::string(reason)));
}

}  // namespace

Error http_format_error(std::string_view reason) {
    return prefixed("HTTP format error: ", reason);
}
Error url_error(std::string_view reason) {
    return prefixed("URL error: ", reason);
}
Error io_error(int errnum) {
    return Error::with_detail("IO error: ", Error::os(errnum));
}
Error io_error(std::string_view reason) {
    return prefixed("IO error: ", reason);
}
// The message names only the step that failed; the system's text for errnum is the single cause.
Error io_error(std::string_view what_failed, int errnum) {
    return Error{"IO error: " + std::string(what_failed), {os_error_text(errnum)}};
}
Error protocol_error(std::string_view reason) {
    return prefixed("WebSocket protocol error: ", reason);
}
Error capacity_error(std::string_view reason) {
    return prefixed("Space limit exceeded: ", reason);
}
// Built directly rather than with with_detail, so the detail's message is not repeated among the
// causes.
Error tls_error(const Error& detail) {
    return Error{"TLS error: " + detail.message, detail.causes};
}
Error utf8_error(const utf8::Fault& fault) {
    const std::string index = std::to_string(fault.index);
    if (fault.kind == utf8::Fault::Kind::incomplete) {
        return prefixed("UTF-8 encoding error: ",
                        "incomplete utf-8 byte sequence from index " + index);
    }
    return prefixed(
        "UTF-8 encoding error: ",
        "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " + index);
}
Error proxy_error(const Error& detail) {
    return Error{"proxy error: " + detail.message, detail.causes};
}
Error proxy_error(std::string_view reason) {
    return Error::plain("proxy error: " + std::string(reason));
}

// A plain error, as status and phrase already say everything: 404 and "Not Found" give "HTTP
// error: 404 Not Found".
Error http_status_error(int status, std::string_view reason_phrase) {
    return Error::plain("HTTP error: " + std::to_string(status) + " " + std::string(reason_phrase));
}

}  // namespace korvex::ws
