#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvex::ws {

// Longest accepted URI is kMaxUriLength - 1 bytes; longest scheme name kMaxSchemeLength bytes.
inline constexpr std::size_t kMaxUriLength = 65534;
inline constexpr std::size_t kMaxSchemeLength = 64;

enum class Scheme { ws, wss, other };

struct Url {
    Scheme scheme;
    // The host as written in the URL; an IPv6 literal keeps its brackets ("[::1]").
    std::string host;
    // The written port, or 80 for ws and 443 for wss.
    std::uint16_t port;
    // The "Host" header value: the authority without its user information, port included when
    // written ("h:4000", "[::1]:4000").
    std::string host_header;
    // The request target: path and query, "/" when the URL has no path.
    std::string target;

    // The host as the resolver and address parser take it: an IPv6 literal without brackets.
    std::string_view address_host() const;
};

// A host as written in a URL or a proxy setting, without the brackets around an IPv6 literal
// ("[::1]" gives "::1"); any other text as it is.
std::string_view without_brackets(std::string_view host);

// Parses the endpoint URL of a WebSocket connection, in this order.
//
// 1. The text must be an HTTP-style URI, otherwise "HTTP format error: <reason>":
//    - "empty string": the text is empty;
//    - "uri too long": kMaxUriLength bytes or more;
//    - "invalid uri character": a byte that no URI holds anywhere (controls, space, non-ASCII,
//      '"', '<', '>', '\', '^', '`', '{', '|', '}'), or '[' / ']' outside the host;
//    - "invalid format": a fragment ('#'), which RFC 6455 section 3 forbids in WebSocket URIs;
//    - origin form: a text that starts with '/' is a path and query with no authority;
//    - "path does not start with slash": the text starts with '?' (a query with no path);
//    - otherwise the absolute form scheme "://" authority [path] ["?" query]:
//      - "authority missing": a scheme followed by ":/" but not "://" ("ws:/agent/socket");
//      - "scheme missing": no "://" before the first '/' or '?' ("h:4000/agent/socket"), or
//        nothing before "://";
//      - "scheme too long": a scheme over kMaxSchemeLength bytes;
//      - "invalid scheme": a scheme that is not a letter followed by letters, digits, '+', '-'
//        and '.';
//      - the authority runs to the first '/' or '?'. "invalid authority": more than one '@', a
//        host with characters outside RFC 3986's reg-name, an unclosed or misplaced bracket, an
//        IPv6 literal with characters other than hex digits, ':' and '.', more than one ':' after
//        a host that is not bracketed, or a port with no host;
//      - "invalid port": a ':' with no digits after it, a non-digit, or a value above 65535;
//      - "path missing": a query right after the authority ("ws://h?q"): the text cannot be an
//        endpoint URL with a path appended;
// 2. No authority, or an empty one: "URL error: No host name in the URL".
// 3. Nothing left of the authority once the user information (up to and including the first '@')
//    is removed: "URL error: URL contains empty host name".
// 4. A scheme other than exactly "ws" or "wss" with no written port: "URL error: URL scheme not
//    supported". With a written port the URL is returned with Scheme::other: the caller connects
//    first and fails with that error afterwards.
Result<Url> parse_url(std::string_view text);

}  // namespace korvex::ws
