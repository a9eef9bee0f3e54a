#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "ws/message.hpp"

// RFC 6455 base framing: the client's header encoder, masking, and the decoder for the headers of
// the frames a server sends.
namespace korvex::ws {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

inline constexpr std::size_t kMaxClientFrameHeader = 14;  // 2 + 8 (length) + 4 (mask key)
inline constexpr std::size_t kMaxServerFrameHeader = 10;  // 2 + 8 (length); servers never mask
inline constexpr std::uint64_t kMaxControlPayload = 125;
// Incoming frames above this fail with "Space limit exceeded: Message too long: N > 16777216".
inline constexpr std::uint64_t kMaxFramePayload = 16 * 1024 * 1024;

using MaskKey = std::array<std::uint8_t, 4>;

Opcode opcode_of(MessageKind kind);

// Writes a final, masked frame header (the shortest length encoding) into the TAIL of `headroom`
// (at least kMaxClientFrameHeader bytes, directly followed in memory by the payload) and returns
// the header's bytes, so that header and payload form one contiguous frame.
std::span<std::uint8_t> encode_client_header_before(std::span<std::uint8_t> headroom, Opcode opcode,
                                                    std::uint64_t payload_length,
                                                    const MaskKey& key);

// XORs `bytes` in place with the masking key; `key_offset` is the payload position of bytes[0]
// (so a payload may be masked in pieces). Masking twice with the same key restores the bytes.
void apply_mask(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t key_offset = 0);

struct FrameHeader {
    bool fin;
    Opcode opcode;
    std::uint64_t payload_length;
    std::size_t header_size;  // bytes before the payload

    std::size_t frame_size() const {
        return header_size + static_cast<std::size_t>(payload_length);
    }
};

// Decodes the header of a server frame from the front of `bytes`: std::nullopt when more bytes are
// needed to see the whole header, the header, or the protocol fault it shows. Every check that a
// header alone allows happens here, before anyone allocates for the payload, in this order:
// reserved bits, opcode, mask bit, control frame without FIN, control frame over 125 bytes, frame
// over kMaxFramePayload (which also refuses a length with the most significant bit set).
// Non-minimal length encodings are accepted.
Result<std::optional<FrameHeader>> decode_server_header(std::span<const std::uint8_t> bytes);

}  // namespace korvex::ws
