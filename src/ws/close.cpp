#include "ws/close.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

constexpr std::uint16_t kProtocolErrorCode = 1002;

// RFC 6455 section 7.4: the codes an endpoint may put in a close frame. 1005, 1006 and 1015 are
// reserved for reporting and never sent; 1016-2999 are reserved for future versions of the
// protocol; 3000-4999 belong to libraries and applications.
bool is_sendable_code(std::uint16_t code) {
    if (code >= 1000 && code <= 1014) {
        return code != 1004 && code != 1005 && code != 1006;
    }
    return code >= 3000 && code <= 4999;
}

}  // namespace

Result<void> check_close_payload(std::span<const std::uint8_t> payload) {
    if (payload.size() == 1) {
        return std::unexpected(protocol_error("Invalid close sequence"));
    }
    if (payload.size() > 2) {
        if (auto reason = utf8::validate(payload.subspan(2)); !reason) {
            return std::unexpected(utf8_error(reason.error()));
        }
    }
    return {};
}

CloseReply close_reply(std::span<const std::uint8_t> received_payload) {
    if (received_payload.size() < 2) {
        return CloseReply{{}, 0};
    }
    auto code = static_cast<std::uint16_t>((received_payload[0] << 8) | received_payload[1]);
    if (!is_sendable_code(code)) {
        code = kProtocolErrorCode;
    }
    return CloseReply{{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}, 2};
}

ClosePayload close_payload(std::uint16_t code, std::string_view reason) {
    ClosePayload close{{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}, 2};
    const std::string_view room = reason.substr(0, close.bytes.size() - close.size);
    const std::string_view kept = room.substr(0, utf8::valid_prefix_length(room));
    std::ranges::copy(kept, close.bytes.begin() + 2);
    close.size += kept.size();
    return close;
}

}  // namespace korvex::ws
