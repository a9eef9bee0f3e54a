#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ws/url.hpp"

// The client's side of an HTTP/1.1 CONNECT tunnel through a proxy: the proxy URL, the request and
// the proxy's reply. Every failure reads "proxy error: ..."; no text ever holds the proxy URL,
// whose user information may be a password.
namespace korvex::net {

// A reply head that has not ended within this many bytes is refused.
inline constexpr std::size_t kMaxConnectReplySize = 16 * 1024;

struct Proxy {
    // As written in the proxy URL; an IPv6 literal keeps its brackets ("[::1]").
    std::string host;
    // The written port, or 80.
    std::uint16_t port;
    // "Basic <base64 of user:password>" when the URL has user information, else empty.
    std::string authorization;
};

// Parses a proxy URL, "[http://][user[:password]@]host[:port][/]", as taken from the environment
// variable `variable` (named in errors in place of the value). The scheme is optional and ignores
// case; user and password are percent-decoded. Errors:
// - "proxy error: <variable> names a <scheme>:// proxy; only http:// proxies are supported";
// - "proxy error: <variable> is not a valid proxy URL" with the fault as the cause.
Result<Proxy> parse_proxy_url(std::string_view text, std::string_view variable);

// "CONNECT host:port HTTP/1.1", a Host header with the same authority, the Proxy-Authorization
// header when the proxy has credentials, and the empty line. `target` is the host's URL.
std::string connect_request(const Proxy& proxy, const ws::Url& target);

// Checks the proxy's reply at the front of `bytes`: std::nullopt while its head is incomplete,
// the head's size once a 2xx head has ended (HTTP/1.0 and 1.1; lines end in CR LF or LF), or:
// - "proxy error: <status> <the proxy's reason phrase>" as soon as the status line is in and
//   its status is not 2xx (bytes outside printable ASCII in the phrase shown as '?');
// - "proxy error: malformed CONNECT reply" with the fault as the cause;
// - "proxy error: CONNECT reply head longer than 16384 bytes".
Result<std::optional<std::size_t>> check_connect_reply(std::span<const std::uint8_t> bytes);

}  // namespace korvex::net
