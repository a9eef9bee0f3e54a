/*
 * Turns the text of an endpoint URL into a Url, or into the first error that applies. parse_url
 * checks the characters of the whole text, then cuts it into scheme, authority and path, has
 * parse_authority split the authority, and only then judges an empty host or an unknown scheme.
 * The order of these checks decides which message a text with several faults gets. The pieces stay
 * views into the caller's text until the final Url copies them into strings.
 */
#include "ws/url.hpp"

#include <algorithm>
#include <optional>

#include "base/decimal.hpp"
#include "ws/uri_chars.hpp"
#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

using namespace uri_chars;

constexpr std::uint16_t kWsPort = 80;
constexpr std::uint16_t kWssPort = 443;

bool is_sub_delim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == '+' || c == ',' || c == ';' || c == '=';
}
// RFC 3986 section 2: unreserved, reserved (gen-delims and sub-delims) and '%'.
bool is_uri_char(char c) {
    return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '/' || c == '?' || c == '#' ||
           c == '[' || c == ']' || c == '@' || c == '%';
}
bool is_reg_name_char(char c) {
    return is_unreserved(c) || is_sub_delim(c) || c == '%';
}
// The ':' is added because user information may hold a name and a password; '@' stays out, as it
// ends the user information.
bool is_userinfo_char(char c) {
    return is_reg_name_char(c) || c == ':';
}

// Returns an unexpected rather than an Error, so that parsers with different result types can
// return it directly.
std::unexpected<Error> format_error(std::string_view reason) {
    return std::unexpected(http_format_error(reason));
}

// The pieces of an absolute-form URI, still as written.
struct Authority {
    // Keeps the brackets of an IPv6 literal; like host_and_port, it points into the parsed text
    // and must not outlive it.
    std::string_view host;
    // Empty when no port is written. parse_url needs that difference: an unknown scheme is
    // accepted only with a written port.
    std::optional<std::uint16_t> port;
    std::string_view host_and_port;  // the authority without user information
};

Result<std::uint16_t> parse_port(std::string_view digits) {
    const auto value = parse_unsigned_decimal(digits);
    // The range must be checked before the cast, which would turn 65536 into 0.
    if (!value || *value > 0xFFFF) {
        return format_error("invalid port");
    }
    return static_cast<std::uint16_t>(*value);
}

// Splits "alice:pw@[::1]:4000" into host "[::1]", port 4000 and host_and_port "[::1]:4000". An
// empty authority passes with an empty host, because parse_url has its own errors for that.
Result<Authority> parse_authority(std::string_view authority) {
    std::string_view host_and_port = authority;
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        host_and_port = authority.substr(at + 1);
        // The split was made at the first '@', so a second one can only be in the remainder.
        if (host_and_port.find('@') != std::string_view::npos ||
            !std::ranges::all_of(userinfo, is_userinfo_char)) {
            return format_error("invalid authority");
        }
    }

    Authority parsed{{}, std::nullopt, host_and_port};
    std::string_view after_host;
    if (host_and_port.starts_with('[')) {
        const auto close = host_and_port.find(']');
        if (close == std::string_view::npos) {
            return format_error("invalid authority");
        }
        const std::string_view literal = host_and_port.substr(1, close - 1);
        if (literal.find(':') == std::string_view::npos ||
            !std::ranges::all_of(literal, is_ipv6_char)) {
            return format_error("invalid authority");
        }
        // For "[::1]:80" close is 4, so the host is the first 5 characters and ":80" is left for
        // the port.
        parsed.host = host_and_port.substr(0, close + 1);
        after_host = host_and_port.substr(close + 1);
        if (!after_host.empty() && !after_host.starts_with(':')) {
            return format_error("invalid authority");
        }
    } else {
        const auto colon = host_and_port.find(':');
        // Without a colon the count is npos, and substr then takes the whole text as the host.
        parsed.host = host_and_port.substr(0, colon);
        if (colon != std::string_view::npos) {
            after_host = host_and_port.substr(colon);
            // The search starts at 1 to step over the port's own colon. An IPv6 address without
            // brackets fails here: "::1" has an empty host, "fe80::1" a second colon.
            if (parsed.host.empty() || after_host.find(':', 1) != std::string_view::npos) {
                return format_error("invalid authority");
            }
        }
        if (!std::ranges::all_of(parsed.host, is_reg_name_char)) {
            return format_error("invalid authority");
        }
    }
    // Both branches leave after_host empty or starting with ':', so dropping one character leaves
    // the port's digits.
    if (!after_host.empty()) {
        auto port = parse_port(after_host.substr(1));
        if (!port) {
            return std::unexpected(std::move(port.error()));
        }
        parsed.port = *port;
    }
    return parsed;
}

// Brackets belong to IP literals in the authority only.
bool has_bracket(std::string_view text) {
    return text.find_first_of("[]") != std::string_view::npos;
}

}  // namespace

std::string_view without_brackets(std::string_view host) {
    // The size test comes first because front() and back() need a non-empty text.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::string_view Url::address_host() const {
    return without_brackets(host);
}

Result<Url> parse_url(std::string_view text) {
    if (text.empty()) {
        return format_error("empty string");
    }
    if (text.size() >= kMaxUriLength) {
        return format_error("uri too long");
    }
    if (!std::ranges::all_of(text, is_uri_char)) {
        return format_error("invalid uri character");
    }
    if (text.find('#') != std::string_view::npos) {
        return format_error("invalid format");
    }
    if (text.starts_with('/')) {
        if (has_bracket(text)) {
            return format_error("invalid uri character");
        }
        return std::unexpected(url_error("No host name in the URL"));
    }
    if (text.starts_with('?')) {
        return format_error("path does not start with slash");
    }

    // Stopping at '/' and '?' too keeps a colon in the path from ending a scheme: "h/a:b" stops at
    // the '/' and has no scheme.
    const auto scheme_end = text.find_first_of(":/?");
    if (scheme_end == std::string_view::npos || text[scheme_end] != ':') {
        return format_error("scheme missing");
    }
    // substr stops at the end of the text, so a short text such as "ws:" just compares unequal.
    if (text.substr(scheme_end, 3) != "://") {
        return format_error(text.substr(scheme_end, 2) == ":/" ? "authority missing"
                                                               : "scheme missing");
    }
    const std::string_view scheme = text.substr(0, scheme_end);
    if (scheme.empty()) {
        return format_error("scheme missing");
    }
    if (scheme.size() > kMaxSchemeLength) {
        return format_error("scheme too long");
    }
    if (!is_alpha(scheme.front()) || !std::ranges::all_of(scheme, is_scheme_char)) {
        return format_error("invalid scheme");
    }

    const std::string_view rest = text.substr(scheme_end + 3);
    // With no '/' or '?' the search gives npos; min turns it into the length, so the substr for
    // the path starts within bounds and is empty.
    const auto authority_end = std::min(rest.find_first_of("/?"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path_and_query = rest.substr(authority_end);
    if (path_and_query.starts_with('?')) {
        return format_error("path missing");
    }
    if (has_bracket(path_and_query)) {
        return format_error("invalid uri character");
    }
    auto parsed = parse_authority(authority);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }

    if (authority.empty()) {
        return std::unexpected(url_error("No host name in the URL"));
    }
    if (parsed->host_and_port.empty()) {
        return std::unexpected(url_error("URL contains empty host name"));
    }
    Scheme kind = Scheme::other;
    if (scheme == "ws") {
        kind = Scheme::ws;
    } else if (scheme == "wss") {
        kind = Scheme::wss;
    }
    if (kind == Scheme::other && !parsed->port) {
        return std::unexpected(url_error("URL scheme not supported"));
    }
    // Scheme::other gets this far only with a written port, so the 80 chosen for it here is never
    // used.
    const std::uint16_t default_port = kind == Scheme::wss ? kWssPort : kWsPort;
    return Url{
        .scheme = kind,
        .host = std::string(parsed->host),
        .port = parsed->port.value_or(default_port),
        .host_header = std::string(parsed->host_and_port),
        .target = path_and_query.empty() ? std::string("/") : std::string(path_and_query),
    };
}

}  // namespace korvex::ws
