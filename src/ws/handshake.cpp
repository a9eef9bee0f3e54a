/*
 * Builds the client's upgrade request and decides from the server's answer whether the connection
 * may go on as a WebSocket. The key from generate_key goes into build_request and must reach
 * check_response_head unchanged, because the expected accept value is computed from it. Each check
 * parses the head again from its first byte into a local ResponseHead, whose views point into the
 * caller's buffer, so nothing is kept between calls. Syntax faults are reported as soon as their
 * line is complete, while the meaning of the fields is judged only after the blank line that ends
 * the head.
 */
#include "ws/handshake.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "ws/base64.hpp"
#include "ws/random.hpp"
#include "ws/sha1.hpp"
#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr int kSwitchingProtocols = 101;

// Folds ASCII letters only and ignores the locale; bytes above 0x7F stay as they are.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Texts of different length are unequal, so a mere prefix does not match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// RFC 9110 section 5.6.2.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters, obs-text, space and tab: what a field value or reason phrase may hold.
bool is_text_char(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range test without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Only narrows the view, without copying; text made up of blanks alone becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

struct StatusReason {
    int status;
    std::string_view reason;
};

// The IANA HTTP Status Code Registry (RFC 9110 section 15 and the RFCs it lists).
constexpr StatusReason kStatusReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Like refused below, this returns std::unexpected rather than a Result, so functions with
// different value types can return it directly.
std::unexpected<Error> malformed(std::string_view fault) {
    return std::unexpected(Error::with_detail(
        "WebSocket protocol error: ", Error{"Malformed HTTP response", {std::string(fault)}}));
}

std::unexpected<Error> refused(std::string_view reason) {
    return std::unexpected(protocol_error(reason));
}

// What the checks need from a response head; the first value of a repeated field counts.
struct ResponseHead {
    int status = 0;
    std::optional<std::string_view> upgrade;
    std::optional<std::string_view> connection;
    std::optional<std::string_view> accept;
    bool has_protocol = false;
};

// "HTTP/1.1 101 Switching Protocols"; the reason phrase may be empty or absent.
Result<int> parse_status_line(std::string_view line) {
    // Eight characters are "HTTP/1." and the minor digit; the length test keeps line[7] in range.
    if (!line.starts_with("HTTP/1.") || line.size() < 8) {
        return malformed("invalid HTTP version");
    }
    if (line[7] == '0') {
        return refused("HTTP version must be 1.1 or higher");
    }
    if (line[7] != '1') {
        return malformed("invalid HTTP version");
    }
    const std::string_view rest = line.substr(8);
    // For " 101 Switching Protocols", rest[0] is the space and rest[1] to rest[3] are the digits.
    // The size is tested first so that these reads stay in range. Codes 100 to 999 pass, and 099
    // fails on its first digit.
    if (rest.size() < 4 || rest[0] != ' ' || rest[1] < '1' || rest[1] > '9' ||
        !std::all_of(rest.begin() + 2, rest.begin() + 4,
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return malformed("invalid status code");
    }
    const std::string_view after_code = rest.substr(4);
    // Nothing after the code is fine, and so is a lone space. A fourth digit is not: "1010" leaves
    // "0" here, which is no space.
    if (!after_code.empty() &&
        (after_code[0] != ' ' || !std::ranges::all_of(after_code, is_text_char))) {
        return malformed("invalid reason phrase");
    }
    return (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
}

Result<void> add_field(std::string_view line, ResponseHead& head) {
    // Reading front() needs a non-empty line; parse_head ends at an empty one before it would call
    // this.
    if (is_space(line.front())) {
        return malformed("obsolete line folding");
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return malformed("invalid header name");
    }
    const std::string_view name = line.substr(0, colon);
    // Space is not a token character, so "Upgrade : websocket" is refused rather than trimmed.
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
        return malformed("invalid header name");
    }
    const std::string_view raw_value = line.substr(colon + 1);
    if (!std::ranges::all_of(raw_value, is_text_char)) {
        return malformed("invalid header value");
    }
    // Blanks around the value do not count, so "Connection:  Upgrade " yields "Upgrade".
    const std::string_view value = trim(raw_value);
    auto remember = [&](std::optional<std::string_view>& slot) {
        // An empty first value also fills the slot, so a later repeat cannot replace it.
        if (!slot) {
            slot = value;
        }
    };
    if (equals_ignoring_case(name, "Upgrade")) {
        remember(head.upgrade);
    } else if (equals_ignoring_case(name, "Connection")) {
        remember(head.connection);
    } else if (equals_ignoring_case(name, "Sec-WebSocket-Accept")) {
        remember(head.accept);
    } else if (equals_ignoring_case(name, "Sec-WebSocket-Protocol")) {
        // Presence alone counts, even with an empty value, since build_request never asks for a
        // subprotocol.
        head.has_protocol = true;
    }
    // Other fields must be well formed too, but their values are dropped.
    return {};
}

// Parses the lines of the head that are complete: the head's size when it ended, std::nullopt
// when it has not yet, or the first fault found.
Result<std::optional<std::size_t>> parse_head(std::string_view text, ResponseHead& head) {
    std::size_t position = 0;
    std::size_t fields = 0;
    bool status_seen = false;
    for (;;) {
        const auto line_end = text.find("\r\n", position);
        if (line_end == std::string_view::npos) {
            // Lines before this one have already been checked. A CR at the very end is no fault
            // yet, as its LF may come with the next bytes.
            return std::nullopt;
        }
        const std::string_view line = text.substr(position, line_end - position);
        position = line_end + 2;
        // A bare CR or LF inside a line is a line end the head may not use.
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            return malformed("invalid line ending");
        }
        // The first line must be the status line, so a blank line in its place is malformed rather
        // than the end of the head.
        if (!status_seen) {
            auto status = parse_status_line(line);
            if (!status) {
                return std::unexpected(std::move(status.error()));
            }
            head.status = *status;
            status_seen = true;
            continue;
        }
        if (line.empty()) {
            // The position is already past the blank line's CR LF, so it equals the size of the
            // head: "HTTP/1.1 101", its line end and the blank line make 12 + 2 + 2 = 16.
            return position;
        }
        // Counts before comparing: field 124 is parsed, and field 125 fails before its syntax is
        // looked at.
        if (++fields > kMaxResponseHeaders) {
            return std::unexpected(capacity_error("Too many headers"));
        }
        if (auto added = add_field(line, head); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
}

}  // namespace

Result<std::string> generate_key() {
    std::array<std::uint8_t, kKeyBytes> nonce;
    if (auto filled = fill_random(nonce); !filled) {
        return std::unexpected(std::move(filled.error()));
    }
    return base64(nonce);
}

std::string accept_value(std::string_view key) {
    // The hash covers the base64 text of the key as it was sent, not the 16 bytes behind it.
    const std::string input = std::string(key) + std::string(kAcceptGuid);
    return base64(
        sha1(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
}

std::string build_request(const Url& url, std::string_view key) {
    std::string request;
    // The fixed text and a 24-character key take 138 bytes, so 160 holds them without a second
    // allocation.
    request.reserve(160 + url.target.size() + url.host_header.size());
    request.append("GET ").append(url.target).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(url.host_header).append("\r\n");
    request.append("Connection: Upgrade\r\n");
    request.append("Upgrade: websocket\r\n");
    request.append("Sec-WebSocket-Version: 13\r\n");
    request.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    request.append("\r\n");
    return request;
}

Result<std::optional<std::size_t>> check_response_head(std::span<const std::uint8_t> bytes,
                                                       std::string_view key) {
    const std::string_view received(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ResponseHead head;
    // The parser sees no more than the limit, so a head that ends beyond it counts as unfinished
    // even if its end has arrived.
    auto parsed = parse_head(received.substr(0, kMaxResponseHeadSize), head);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    if (!*parsed) {
        // A head of exactly 65536 bytes has been accepted by the parser before this test; the same
        // number of bytes without an end fails here.
        if (received.size() >= kMaxResponseHeadSize) {
            return std::unexpected(capacity_error("Response head too long: more than " +
                                                  std::to_string(kMaxResponseHeadSize) + " bytes"));
        }
        return std::nullopt;
    }

    // RFC 6455 section 4.1, the client's checks of the server's opening handshake, in order.
    if (head.status != kSwitchingProtocols) {
        // The status comes before the fields, so a 403 without an Upgrade field is reported as 403
        // and not as a missing header.
        return std::unexpected(http_status_error(head.status, canonical_reason(head.status)));
    }
    if (!head.upgrade || !equals_ignoring_case(*head.upgrade, "websocket")) {
        return refused("No \"Upgrade: websocket\" header");
    }
    // The whole value, not a list that includes Upgrade.
    if (!head.connection || !equals_ignoring_case(*head.connection, "Upgrade")) {
        return refused("No \"Connection: upgrade\" header");
    }
    // Base64 tells upper case from lower, so this comparison, unlike the two above, does not fold
    // it.
    if (!head.accept || *head.accept != accept_value(key)) {
        return refused("Key mismatch in \"Sec-WebSocket-Accept\" header");
    }
    if (head.has_protocol) {
        return refused("Server sent a subprotocol but none was requested");
    }
    return *parsed;
}

Error handshake_not_finished() {
    return protocol_error("Handshake not finished");
}

std::string_view canonical_reason(int status) {
    // Searches by the status member alone. A code that is not in the table, such as 418, gives the
    // end pointer, which must not be dereferenced.
    const auto* found = std::ranges::find(kStatusReasons, status, &StatusReason::status);
    return found == std::end(kStatusReasons) ? "<unknown status code>" : found->reason;
}

}  // namespace korvex::ws
