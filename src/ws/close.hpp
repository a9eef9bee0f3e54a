#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "ws/frame.hpp"

namespace korvex::ws {

// Checks a close frame's payload: empty, or a 2-byte code followed by a UTF-8 reason. One byte
// fails with "WebSocket protocol error: Invalid close sequence", a reason that is not UTF-8 with
// "UTF-8 encoding error: ...". The code itself is not judged: a close with any code is still a
// close and is delivered as one.
Result<void> check_close_payload(std::span<const std::uint8_t> payload);

// The payload of the close frame that answers a received one (RFC 6455 section 5.5.1): empty for
// an empty close, the received code echoed when it is one a peer may send, 1002 (protocol error)
// otherwise. Never a reason text.
struct CloseReply {
    std::array<std::uint8_t, 2> bytes;
    std::size_t size;

    std::span<const std::uint8_t> payload() const { return {bytes.data(), size}; }
};
CloseReply close_reply(std::span<const std::uint8_t> received_payload);

// 1001: the endpoint is going away, the code the client closes with when it ends a session itself.
inline constexpr std::uint16_t kGoingAway = 1001;

// The payload of a close frame the client starts: the code, then as much of `reason` as fits in
// the 123 bytes a control frame leaves for it, cut before the first character that would not fit
// whole (or at the first byte that is not UTF-8), so that the host always gets a valid reason.
struct ClosePayload {
    std::array<std::uint8_t, kMaxControlPayload> bytes;
    std::size_t size;

    std::span<const std::uint8_t> payload() const { return {bytes.data(), size}; }
};
ClosePayload close_payload(std::uint16_t code, std::string_view reason);

}  // namespace korvex::ws
