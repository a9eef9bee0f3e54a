#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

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

}  // namespace korvex::ws
