/*
 * Handles the text of an HTTP CONNECT exchange with a proxy, leaving the sending and receiving to
 * the caller. A proxy URL becomes a Proxy with its credentials already encoded, the request head
 * is written from that and the target, and the reply is checked against the bytes received so far.
 * The parsers refuse what they do not recognise, and the errors that leave here are made by
 * ws::proxy_error.
 */
#include "net/proxy_connect.hpp"

#include <algorithm>

#include "ws/base64.hpp"
#include "ws/uri_chars.hpp"
#include "ws/ws_error.hpp"

namespace korvex::net {
namespace {

using namespace ws::uri_chars;

constexpr std::uint16_t kHttpPort = 80;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
    // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
    // check. Leading zeros count as digits: "00080" gives 80.
    if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, is_digit)) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> percent_decode(std::string_view text) {
    auto hex_value = [](char c) -> int {
        if (is_digit(c)) {
            return c - '0';
        }
        c = lower(c);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must be there: "%41" passes with i + 2 = 2 and size 3, "%4" does not.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        // The loop's own increment steps past the second digit. Decoded bytes are not looked at
        // again, so "%2541" gives "%41".
        i += 2;
    }
    return decoded;
}

// The host is a view into the parsed text, so that text must outlive it. An IPv6 host keeps its
// brackets.
struct HostPort {
    std::string_view host;
    std::uint16_t port;
};

std::optional<HostPort> parse_host_port(std::string_view text) {
    std::string_view host;
    std::string_view after_host;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // At least two characters must stand between the brackets, as in "[::]", where close is 3.
        // Only the characters are checked, not the form of the address.
        if (close == std::string_view::npos || close < 3 ||
            !std::all_of(text.begin() + 1, text.begin() + close, is_ipv6_char)) {
            return std::nullopt;
        }
        host = text.substr(0, close + 1);
        after_host = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        // An IPv6 address without brackets fails: "fe80::1" splits into the host "fe80" and the
        // port ":1", which is not all digits.
        host = text.substr(0, colon);
        after_host = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (host.empty() || !std::ranges::all_of(host, is_unreserved)) {
            return std::nullopt;
        }
    }
    // Only a missing colon gives the default port; "proxy:" goes on to parse_port, which refuses
    // the empty text.
    if (after_host.empty()) {
        return HostPort{host, kHttpPort};
    }
    if (after_host.front() != ':') {
        return std::nullopt;
    }
    const auto port = parse_port(after_host.substr(1));
    if (!port) {
        return std::nullopt;
    }
    return HostPort{host, *port};
}

std::string basic_credentials(std::string_view user, std::string_view password) {
    const std::string pair = std::string(user) + ":" + std::string(password);
    return "Basic " +
           ws::base64(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

std::unexpected<Error> malformed_reply(std::string_view fault) {
    return std::unexpected(ws::proxy_error(Error{"malformed CONNECT reply", {std::string(fault)}}));
}

// The proxy's words go to the console: anything but printable ASCII shows as '?'.
std::string printable(std::string_view text) {
    std::string shown(text);
    // Bytes from 0x80 up are replaced whether char is signed or not: they are then either negative
    // or above 0x7E.
    std::ranges::replace_if(
        shown, [](char c) { return c < 0x20 || c > 0x7E; }, '?');
    return shown;
}

// A line of the head without its line end, which is CR LF or a bare LF.
std::string_view without_cr(std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// "HTTP/1.1 200 Connection established": the status, or the reply's error.
Result<int> check_status_line(std::string_view line) {
    // The length test comes first because the others index up to line[11]; "HTTP/1.1 200" is
    // exactly 12 characters, and a reason may follow only after a space.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ' || !std::all_of(line.begin() + 9, line.begin() + 12, is_digit) ||
        line[9] == '0' || (line.size() > 12 && line[12] != ' ')) {
        return malformed_reply("invalid status line");
    }
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // Any 2xx status opens the tunnel. For another one the error carries the code and the reason,
    // such as "407 Proxy Authentication Required".
    if (status / 100 != 2) {
        std::string text = std::string(line.substr(9, 3));
        const std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
        if (!reason.empty()) {
            text += " " + printable(reason);
        }
        return std::unexpected(ws::proxy_error(text));
    }
    return status;
}

}  // namespace

Result<Proxy> parse_proxy_url(std::string_view text, std::string_view variable) {
    auto invalid = [&](std::string_view fault) {
        // The message names the variable and the fault but not the value, which may hold a
        // password.
        return std::unexpected(ws::proxy_error(
            Error{std::string(variable) + " is not a valid proxy URL", {std::string(fault)}}));
    };
    std::string_view rest = text;
    // The scheme may be left out: "proxy:3128" is read as host and port directly.
    if (const auto separator = rest.find("://"); separator != std::string_view::npos) {
        const std::string_view scheme = rest.substr(0, separator);
        if (scheme.empty() || !is_alpha(scheme.front()) ||
            !std::ranges::all_of(scheme, is_scheme_char)) {
            return invalid("invalid scheme");
        }
        std::string lower_scheme(scheme);
        std::ranges::transform(lower_scheme, lower_scheme.begin(), lower);
        if (lower_scheme != "http") {
            return std::unexpected(
                ws::proxy_error(std::string(variable) + " names a " + lower_scheme +
                                ":// proxy; only http:// proxies are supported"));
        }
        rest = rest.substr(separator + 3);
    }
    // Whatever follows the authority (a path, a query) means nothing to a proxy.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host_and_port = authority;
    Proxy proxy;
    // The last '@' ends the user information, so a password may hold a bare one: "u:p@ss@proxy"
    // has the host "proxy".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        host_and_port = authority.substr(at + 1);
        // The first colon ends the user name, and later ones belong to the password. Decoding
        // comes after both splits, so an encoded "%40" or "%3A" cannot move them. Without a colon
        // the whole text is the user and the password is empty.
        const auto colon = userinfo.find(':');
        const auto user = percent_decode(userinfo.substr(0, colon));
        const auto password = percent_decode(
            colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
        if (!user || !password) {
            return invalid("invalid percent-encoding in the user information");
        }
        proxy.authorization = basic_credentials(*user, *password);
    }
    if (host_and_port.empty()) {
        return invalid("no host");
    }
    const auto parsed = parse_host_port(host_and_port);
    if (!parsed) {
        return invalid("invalid host or port");
    }
    proxy.host = std::string(parsed->host);
    proxy.port = parsed->port;
    return proxy;
}

std::string connect_request(const Proxy& proxy, const ws::Url& target) {
    // The host goes in as the target holds it; no brackets are added here for IPv6.
    const std::string authority = target.host + ":" + std::to_string(target.port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\n";
    request += "Host: " + authority + "\r\n";
    if (!proxy.authorization.empty()) {
        request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    }
    request += "\r\n";
    return request;
}

// Keeps no state between calls, so the caller passes everything received so far each time. An
// empty optional asks for more bytes, a number is the length of the complete head, and an error
// ends the attempt.
Result<std::optional<std::size_t>> check_connect_reply(std::span<const std::uint8_t> bytes) {
    const std::string_view received(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Only the window is searched, so a head that ends past the limit is refused even when it
    // arrived in one piece.
    const std::string_view window = received.substr(0, kMaxConnectReplySize);
    std::size_t position = 0;
    bool status_seen = false;
    for (;;) {
        const auto line_end = window.find('\n', position);
        if (line_end == std::string_view::npos) {
            break;
        }
        const std::string_view line = without_cr(window.substr(position, line_end - position));
        position = line_end + 1;
        if (!status_seen) {
            // The status is judged as soon as its line is complete, so a refusal is reported
            // without waiting for the rest of the head.
            if (auto status = check_status_line(line); !status) {
                return std::unexpected(std::move(status.error()));
            }
            status_seen = true;
        } else if (line.empty()) {
            // The position is just past the blank line: "HTTP/1.1 200 OK" with two CR LF gives 19.
            // Bytes from there on are not part of the head.
            return position;
        }
    }
    // A head that exactly fills the limit has already returned from the loop; here the window is
    // full and no blank line was found.
    if (received.size() >= kMaxConnectReplySize) {
        return std::unexpected(ws::proxy_error("CONNECT reply head longer than " +
                                               std::to_string(kMaxConnectReplySize) + " bytes"));
    }
    return std::nullopt;
}

}  // namespace korvex::net
