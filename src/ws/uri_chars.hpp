#pragma once

// Character classes of URIs (RFC 3986), shared by the host URL and the proxy URL parsers.
namespace korvex::ws::uri_chars {

inline bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
inline bool is_scheme_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
inline bool is_ipv6_char(char c) {
    return is_hex(c) || c == ':' || c == '.';
}

}  // namespace korvex::ws::uri_chars
