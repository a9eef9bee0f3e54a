/*
 * Writes the headers of masked client frames, masks payloads and decodes the headers of server
 * frames. For sending, the kind of a message gives the opcode, the header is laid directly before
 * the payload, and the payload is masked with the key the header carries. For receiving, the
 * decoder looks at the front of the stream and keeps no state, so after std::nullopt it is simply
 * called again with more bytes.
 */
#include "ws/frame.hpp"

#include <cstring>
#include <string>

#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

// Bit 3 of the opcode marks a control frame: 0x8, 0x9 and 0xA have it, 0x0 to 0x2 do not. It is
// also set in 0xB to 0xF, so the decoder asks is_known first.
bool is_control(std::uint8_t opcode) {
    return (opcode & 0x08) != 0;
}

bool is_known(std::uint8_t opcode) {
    switch (static_cast<Opcode>(opcode)) {
        case Opcode::continuation:
        case Opcode::text:
        case Opcode::binary:
        case Opcode::close:
        case Opcode::ping:
        case Opcode::pong:
            return true;
    }
    return false;
}

// Each step moves the earlier bytes up by eight bits, so 0x01 0x2C gives 300. More than eight
// bytes would push the first ones out of the value.
std::uint64_t read_big_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const auto byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

void write_big_endian(std::uint8_t* out, std::uint64_t value, std::size_t size) {
    // Fills from the last byte to the first, lowest byte first. Testing before the decrement lets
    // the unsigned index stop after 0.
    for (std::size_t i = size; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// Size of a masked client header for this payload length: 6, 8 or 14 bytes.
std::size_t client_header_size(std::uint64_t payload_length) {
    // These limits must match the branches in encode_client_header_before, or the header would not
    // end where the payload begins.
    if (payload_length < kLength16) {
        return 2 + 4;
    }
    if (payload_length <= 0xFFFF) {
        return 2 + 2 + 4;
    }
    return 2 + 8 + 4;
}

}  // namespace

Opcode opcode_of(MessageKind kind) {
    switch (kind) {
        case MessageKind::text:
            return Opcode::text;
        case MessageKind::binary:
            return Opcode::binary;
        case MessageKind::ping:
            return Opcode::ping;
        case MessageKind::pong:
            return Opcode::pong;
        case MessageKind::close:
            return Opcode::close;
    }
    return Opcode::binary;
}

std::span<std::uint8_t> encode_client_header_before(std::span<std::uint8_t> headroom, Opcode opcode,
                                                    std::uint64_t payload_length,
                                                    const MaskKey& key) {
    // With 14 bytes of headroom and a 5-byte payload, the 6-byte header takes bytes 8 to 13.
    const auto header = headroom.last(client_header_size(payload_length));
    std::uint8_t* cursor = header.data();
    *cursor++ = kFinBit | static_cast<std::uint8_t>(opcode);
    if (payload_length < kLength16) {
        *cursor++ = kMaskBit | static_cast<std::uint8_t>(payload_length);
    } else if (payload_length <= 0xFFFF) {
        *cursor++ = kMaskBit | kLength16;
        write_big_endian(cursor, payload_length, 2);
        cursor += 2;
    } else {
        *cursor++ = kMaskBit | kLength64;
        write_big_endian(cursor, payload_length, 8);
        cursor += 8;
    }
    std::memcpy(cursor, key.data(), key.size());
    return header;
}

void apply_mask(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t key_offset) {
    // The key rotated so that its first byte lines up with bytes[0], then repeated to a word:
    // XOR eight bytes per step instead of one.
    std::uint8_t rotated[8];
    for (std::size_t i = 0; i < sizeof rotated; ++i) {
        // With key_offset 3 the order is key[3], key[0], key[1], key[2], and then the same again.
        rotated[i] = key[(key_offset + i) % 4];
    }
    std::uint64_t word_key;
    // Data and key are both loaded with memcpy, so alignment does not matter and byte order
    // cancels out.
    std::memcpy(&word_key, rotated, sizeof word_key);

    std::uint8_t* data = bytes.data();
    std::size_t remaining = bytes.size();
    while (remaining >= sizeof word_key) {
        std::uint64_t word;
        std::memcpy(&word, data, sizeof word);
        word ^= word_key;
        std::memcpy(data, &word, sizeof word);
        data += sizeof word;
        remaining -= sizeof word;
    }
    // Eight is a multiple of the key's four bytes, so the tail starts at rotated[0] again: 13
    // bytes take one word step and then five single ones.
    for (std::size_t i = 0; i < remaining; ++i) {
        data[i] ^= rotated[i];
    }
}

Result<std::optional<FrameHeader>> decode_server_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) {
        return std::nullopt;
    }
    const std::uint8_t first = bytes[0];
    const std::uint8_t second = bytes[1];
    const std::uint8_t opcode = first & kOpcodeBits;
    const bool fin = (first & kFinBit) != 0;

    if ((first & kReservedBits) != 0) {
        return std::unexpected(protocol_error("Reserved bits are non-zero"));
    }
    if (!is_known(opcode)) {
        return std::unexpected(
            protocol_error("Encountered invalid opcode: " + std::to_string(opcode)));
    }
    // RFC 6455 section 5.1: "A client MUST close a connection if it detects a masked frame."
    if ((second & kMaskBit) != 0) {
        return std::unexpected(protocol_error("Received a masked frame from server"));
    }
    if (is_control(opcode) && !fin) {
        return std::unexpected(protocol_error("Fragmented control frame"));
    }

    std::size_t header_size = 2;
    std::uint64_t length = second & kLengthBits;
    if (length == kLength16 || length == kLength64) {
        const std::size_t extended = length == kLength16 ? 2 : 8;
        // Faults visible in the first two bytes have been reported by now, without waiting for the
        // extended length.
        if (bytes.size() < 2 + extended) {
            return std::nullopt;
        }
        // The marker is replaced by the real length: 126 followed by 0x01 0x00 gives a length of
        // 256 and a header of 4 bytes.
        length = read_big_endian(bytes.subspan(2, extended));
        header_size += extended;
    }

    // Judges the decoded length, not the marker, so a ping that spells 5 in the 16-bit form
    // passes.
    if (is_control(opcode) && length > kMaxControlPayload) {
        return std::unexpected(
            protocol_error("Control frame too big (payload must be 125 bytes or less)"));
    }
    // Exactly 16777216 bytes still pass. The bound also keeps the sum in frame_size() from
    // overflowing, even with a 32-bit size_t.
    if (length > kMaxFramePayload) {
        return std::unexpected(capacity_error("Message too long: " + std::to_string(length) +
                                              " > " + std::to_string(kMaxFramePayload)));
    }
    return FrameHeader{fin, static_cast<Opcode>(opcode), length, header_size};
}

}  // namespace korvex::ws
