/*
 * Checks the client's side of the WebSocket opening handshake: deriving and generating keys,
 * writing the upgrade request, and judging the response head. Most tests build a response from a
 * status line and fields, pass it through `outcome()`, and compare the resulting string. That
 * string folds three results into one: a rendered error, a call for more bytes, or the number of
 * bytes the head took. Expected errors are spelled out in full, so a change of wording in the
 * handshake code fails here too. The tests share only constants and pure helpers, so their order
 * does not matter.
 */
#include "ws/handshake.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ws_test_frames.hpp"

namespace korvex::ws {
namespace {

using test::bytes_of;

// RFC 6455 section 1.3's example key and the accept value it derives.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Must stay paired with the key above: the accept value is the base64 form of a 20-byte SHA-1
// digest over the key and a fixed GUID, hence 28 characters. Changing one constant alone breaks
// nearly all the accepting cases.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Each field passed in must bring its own CRLF, because only the status line and the closing blank
// line are terminated here. With empty fields the result is the status line followed directly by
// the blank line, which is a complete head.
std::string response(std::string_view status_line, std::string_view fields) {
    return std::string(status_line) + "\r\n" + std::string(fields) + "\r\n";
}

// Exactly three fields, the smallest set that the check accepts. The field-count test relies on
// that number.
std::string upgrade_fields() {
    return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(kAccept) + "\r\n";
}

// Rendered errors: the detail repeated as the first cause.
std::string refused(const std::string& reason) {
    return "WebSocket protocol error: " + reason + ": " + reason;
}
// The specific fault comes last, as a further cause: "invalid status code" gives "WebSocket
// protocol error: Malformed HTTP response: Malformed HTTP response: invalid status code".
std::string malformed(const std::string& fault) {
    return refused("Malformed HTTP response") + ": " + fault;
}

// The request key is always `kKey`, so a head can only succeed when it carries `kAccept`.
std::string outcome(const std::string& head) {
    const auto checked = check_response_head(bytes_of(head), kKey);
    if (!checked) {
        return checked.error().render();
    }
    // Two layers are unwrapped: the outer one holds success or error, the inner one is empty while
    // the head is incomplete. A complete head of 129 bytes would give "ok 129".
    return checked->has_value() ? "ok " + std::to_string(**checked) : "need more";
}

TEST(handshake_test, accept_value_matches_the_rfc_example) {
    EXPECT_EQ(accept_value(kKey), kAccept);
}

TEST(handshake_test, keys_are_fresh_16_byte_base64_values) {
    std::set<std::string> keys;
    for (int i = 0; i < 8; ++i) {
        const auto key = generate_key();
        ASSERT_TRUE(key.has_value());
        // 16 bytes are five groups of three and one byte over: 5 * 4 characters plus a padded
        // group of 4 makes 24.
        ASSERT_EQ(key->size(), 24u);
        EXPECT_TRUE(key->ends_with("==")) << *key;  // 16 bytes leave two pad characters
        EXPECT_EQ(key->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        keys.insert(*key);
    }
    // The set drops duplicates, so a repeated key would leave fewer than eight. Random 16-byte
    // keys collide too rarely to make this flaky.
    EXPECT_EQ(keys.size(), 8u);
}

TEST(handshake_test, request_is_exactly_the_line_and_five_fields) {
    // The URL carries a user, a port and a query on purpose: the user must not reach the Host
    // field, while the port stays there and the query stays in the request target.
    const auto url = parse_url("ws://user@h:4000/base/agent/socket?x=1");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(build_request(*url, kKey),
              "GET /base/agent/socket?x=1 HTTP/1.1\r\n"
              "Host: h:4000\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "\r\n");
}

TEST(handshake_test, accepts_a_proper_upgrade_and_leaves_the_frame_bytes_behind) {
    // Kept apart from the frame bytes appended later, so that its size is the expected count in
    // both cases. A larger count would mean that the start of the first frame was swallowed.
    const std::string head = response("HTTP/1.1 101 Switching Protocols", upgrade_fields());
    EXPECT_EQ(outcome(head), "ok " + std::to_string(head.size()));
    // The first frame arrived in the same read.
    EXPECT_EQ(outcome(head + "\x81\x02hi"), "ok " + std::to_string(head.size()));
    // Field names and the Upgrade / Connection values ignore ASCII case; spaces around values
    // are not part of them; other fields are not examined.
    const std::string relaxed = response(
        "HTTP/1.1 101 ", "UPGRADE:WebSocket \r\nconnection:   upgrade\r\nsec-websocket-accept: " +
                             std::string(kAccept) +
                             "\r\nX-Anything: \x80\xFF\r\nSec-WebSocket-Extensions: none\r\n");
    // The empty reason after "101 " and the bytes above 0x7F in X-Anything are accepted as well.
    EXPECT_EQ(outcome(relaxed), "ok " + std::to_string(relaxed.size()));
    // The reason phrase may be missing altogether.
    const std::string bare = response("HTTP/1.1 101", upgrade_fields());
    EXPECT_EQ(outcome(bare), "ok " + std::to_string(bare.size()));
}

TEST(handshake_test, needs_the_whole_head_and_consumes_nothing_before) {
    const std::string head = response("HTTP/1.1 101 Switching Protocols", upgrade_fields());
    // Covers each proper prefix, from no bytes at all to the head lacking just its final LF. A cut
    // inside a name, a value or a CRLF must be taken as incomplete, not as malformed.
    for (std::size_t size = 0; size < head.size(); ++size) {
        EXPECT_EQ(outcome(head.substr(0, size)), "need more") << size;
    }
}

TEST(handshake_test, refuses_responses_that_are_no_websocket_upgrade) {
    const std::string accept_line = "Sec-WebSocket-Accept: " + std::string(kAccept) + "\r\n";
    // `what` only labels a failure; `head` holds the raw bytes, so a row can also break the line
    // endings that `response()` would write correctly.
    struct Row {
        const char* what;
        std::string head;
        std::string error;  // rendered
    };
    // The rows for missing or wrong fields keep the other required fields valid, so that just one
    // check can refuse them. The 200 row has all upgrade fields and still fails on its status, and
    // the 404 row shows that the rendered phrase is the standard one, not the server's "Not Here".
    const Row rows[] = {
        {"not found", response("HTTP/1.1 404 Not Here", "Content-Length: 0\r\n"),
         "HTTP error: 404 Not Found"},
        {"ok", response("HTTP/1.1 200 OK", upgrade_fields()), "HTTP error: 200 OK"},
        {"unauthorized", response("HTTP/1.1 401 Go Away", ""), "HTTP error: 401 Unauthorized"},
        {"unknown status", response("HTTP/1.1 599 X", ""), "HTTP error: 599 <unknown status code>"},
        {"HTTP/1.0", response("HTTP/1.0 101 Switching Protocols", upgrade_fields()),
         refused("HTTP version must be 1.1 or higher")},
        {"no Upgrade",
         response("HTTP/1.1 101 Switching Protocols", "Connection: Upgrade\r\n" + accept_line),
         refused("No \"Upgrade: websocket\" header")},
        {"Upgrade of another protocol",
         response("HTTP/1.1 101 Switching Protocols",
                  "Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept_line),
         refused("No \"Upgrade: websocket\" header")},
        {"Upgrade list",
         response("HTTP/1.1 101 Switching Protocols",
                  "Upgrade: websocket, h2c\r\nConnection: Upgrade\r\n" + accept_line),
         refused("No \"Upgrade: websocket\" header")},
        {"no Connection",
         response("HTTP/1.1 101 Switching Protocols", "Upgrade: websocket\r\n" + accept_line),
         refused("No \"Connection: upgrade\" header")},
        {"Connection list including Upgrade",
         response("HTTP/1.1 101 Switching Protocols",
                  "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + accept_line),
         refused("No \"Connection: upgrade\" header")},
        {"no accept",
         response("HTTP/1.1 101 Switching Protocols",
                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
         refused("Key mismatch in \"Sec-WebSocket-Accept\" header")},
        {"accept in other case",
         response("HTTP/1.1 101 Switching Protocols",
                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                  "S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n"),
         refused("Key mismatch in \"Sec-WebSocket-Accept\" header")},
        {"accept of the key itself",
         response("HTTP/1.1 101 Switching Protocols",
                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                      std::string(kKey) + "\r\n"),
         refused("Key mismatch in \"Sec-WebSocket-Accept\" header")},
        {"subprotocol",
         response("HTTP/1.1 101 Switching Protocols",
                  upgrade_fields() + "Sec-WebSocket-Protocol: chat\r\n"),
         refused("Server sent a subprotocol but none was requested")},
        {"HTTP/2", response("HTTP/2.0 101 Switching Protocols", upgrade_fields()),
         malformed("invalid HTTP version")},
        {"not HTTP", response("SSH-2.0-OpenSSH_9.2", ""), malformed("invalid HTTP version")},
        {"two-digit status", response("HTTP/1.1 10 Switching", ""),
         malformed("invalid status code")},
        {"status 099", response("HTTP/1.1 099 X", ""), malformed("invalid status code")},
        {"no space after status", response("HTTP/1.1 101Switching", ""),
         malformed("invalid reason phrase")},
        {"control in reason", response("HTTP/1.1 101 Swi\x01tching", ""),
         malformed("invalid reason phrase")},
        {"field without colon",
         response("HTTP/1.1 101 Switching Protocols", "Upgrade websocket\r\n"),
         malformed("invalid header name")},
        {"space before colon",
         response("HTTP/1.1 101 Switching Protocols", "Upgrade : websocket\r\n"),
         malformed("invalid header name")},
        {"folded field", response("HTTP/1.1 101 Switching Protocols", "Upgrade:\r\n websocket\r\n"),
         malformed("obsolete line folding")},
        {"control in value",
         response("HTTP/1.1 101 Switching Protocols", "Upgrade: web\x7Fsocket\r\n"),
         malformed("invalid header value")},
        {"bare LF", "HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\r\n\r\n",
         malformed("invalid line ending")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row.head), row.error) << row.what;
    }
    // A status error has no cause.
    const auto not_found = check_response_head(bytes_of(rows[0].head), kKey);
    // Depends on the first row being a status error; a row put before it would change what is
    // checked. Protocol errors differ, as they repeat their detail as a cause.
    EXPECT_TRUE(not_found.error().causes.empty());
}

TEST(handshake_test, bounds_the_number_of_fields_and_the_size_of_the_head) {
    auto with_fields = [&](std::size_t count) {
        std::string text = upgrade_fields();
        // Starts at 3 because `upgrade_fields()` already supplies three, so `count` is the total:
        // for 5, two filler fields are added. A count below 3 still gives three.
        for (std::size_t i = 3; i < count; ++i) {
            text += "X: y\r\n";
        }
        return response("HTTP/1.1 101 Switching Protocols", text);
    };
    // The limit itself is allowed; one field more is refused.
    const std::string largest = with_fields(kMaxResponseHeaders);
    EXPECT_EQ(outcome(largest), "ok " + std::to_string(largest.size()));
    EXPECT_EQ(outcome(with_fields(kMaxResponseHeaders + 1)),
              "Space limit exceeded: Too many headers: Too many headers");
    // Too many fields fail before the head ends.
    const std::string unfinished = with_fields(kMaxResponseHeaders + 1);
    // Dropping the last two bytes removes the blank line, so the head is still open, yet the
    // answer is the error and not "need more".
    EXPECT_EQ(outcome(unfinished.substr(0, unfinished.size() - 2)),
              "Space limit exceeded: Too many headers: Too many headers");

    // One endless field: the head is refused once it passes the bound, never buffered further.
    const std::string endless =
        "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(kMaxResponseHeadSize, 'a');
    // One byte under the bound is still only incomplete. The full string exceeds the bound by the
    // 37 bytes that precede the run of 'a', and has no line end after them, so size alone must
    // refuse it.
    EXPECT_EQ(outcome(endless.substr(0, kMaxResponseHeadSize - 1)), "need more");
    EXPECT_EQ(outcome(endless),
              "Space limit exceeded: Response head too long: more than 65536 bytes: Response head "
              "too long: more than 65536 bytes");
}

TEST(handshake_test, status_phrases_are_the_standard_ones) {
    EXPECT_EQ(canonical_reason(101), "Switching Protocols");
    EXPECT_EQ(canonical_reason(404), "Not Found");
    EXPECT_EQ(canonical_reason(503), "Service Unavailable");
    // An unassigned code gets a placeholder instead of an empty phrase, the same text that the 599
    // row expects within its error.
    EXPECT_EQ(canonical_reason(299), "<unknown status code>");
    EXPECT_EQ(handshake_not_finished().render(), refused("Handshake not finished"));
}

}  // namespace
}  // namespace korvex::ws
