#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ws/url.hpp"

// The client's side of the RFC 6455 opening handshake.
namespace korvex::ws {

inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Header fields a response head may hold; one more fails with
// "Space limit exceeded: Too many headers".
inline constexpr std::size_t kMaxResponseHeaders = 124;
// A response head that has not ended within this many bytes fails with
// "Space limit exceeded: Response head too long: more than 65536 bytes", so that a hostile server
// cannot make the client buffer without bound.
inline constexpr std::size_t kMaxResponseHeadSize = 64 * 1024;

// A fresh Sec-WebSocket-Key: 16 bytes from the CSPRNG in base64 (24 characters).
Result<std::string> generate_key();

// base64(SHA-1(key + kAcceptGuid)), the Sec-WebSocket-Accept value a server must answer `key` with.
std::string accept_value(std::string_view key);

// The request bytes: the request line and exactly five header lines, in this order and case.
std::string build_request(const Url& url, std::string_view key);

// Checks the response head at the front of `bytes` against the key that was sent: std::nullopt
// while the head is incomplete (nothing is consumed), otherwise the number of bytes the head took
// (what follows belongs to the WebSocket stream), or the error:
// - "WebSocket protocol error: HTTP version must be 1.1 or higher" for HTTP/1.0;
// - "WebSocket protocol error: Malformed HTTP response" with the fault as a further cause, for a
//   head that is not HTTP/1.x (only CR LF line ends are accepted; no obsolete line folding);
// - "Space limit exceeded: Too many headers" beyond kMaxResponseHeaders fields;
// - "HTTP error: <code> <canonical reason>" (no cause) for a status other than 101;
// - then, in RFC 6455 section 4.1's order, "No \"Upgrade: websocket\" header",
//   "No \"Connection: upgrade\" header", "Key mismatch in \"Sec-WebSocket-Accept\" header",
//   "Server sent a subprotocol but none was requested", each under "WebSocket protocol error: ".
//   Upgrade and Connection must equal websocket and Upgrade as whole values, ignoring ASCII case;
//   the accept value must match byte for byte. Where a field repeats, its first value counts.
Result<std::optional<std::size_t>> check_response_head(std::span<const std::uint8_t> bytes,
                                                       std::string_view key);

// The host closed the connection before the response head was complete.
Error handshake_not_finished();

// The standard reason phrase of an HTTP status code, "<unknown status code>" for others.
std::string_view canonical_reason(int status);

}  // namespace korvex::ws
