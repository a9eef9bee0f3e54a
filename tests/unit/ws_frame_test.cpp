/*
 * Checks the frame layer on plain byte arrays, without sockets: masking, writing client headers
 * and reading server headers. Masking is compared with a simple bytewise reference, and headers
 * with bytes written out by hand. Two tests then join the parts: what the encoder wrote is turned
 * into the server's form by removing the mask bit and key, and goes through the decoder. The
 * decoder's result has two layers used throughout: the outer one fails on a protocol error or an
 * oversized frame, and the inner one is empty while the header is still incomplete.
 */
#include "ws/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "ws_test_frames.hpp"

namespace korvex::ws {
namespace {

using test::Bytes;
using test::LengthForm;
using test::server_frame;

// A fixed key makes the expected bytes constants, and it is the one from the RFC example used
// below.
constexpr MaskKey kKey{0x37, 0xfa, 0x21, 0x3d};

// Counts up from 0 and wraps to 0 after 255. Neighbouring bytes differ, so a byte masked with the
// wrong key byte or left in the wrong place is noticed.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// Masking as RFC 6455 section 5.3 writes it, one byte at a time: the reference for the word-wide
// implementation.
Bytes masked_bytewise(Bytes bytes, const MaskKey& key, std::size_t offset) {
    // offset is the position of the first byte within the whole payload. With offset 3 the first
    // byte uses key[3] and the next key[0].
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] ^= key[(offset + i) % 4];
    }
    return bytes;
}

TEST(frame_test, masks_like_the_bytewise_definition_at_every_length_and_offset) {
    // 40 bytes are five 8-byte words, and the sizes between cover each possible remainder at the
    // end. Offsets 0 to 3 cover each starting point in the key.
    for (std::size_t size = 0; size <= 40; ++size) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            Bytes bytes = pattern(size);
            apply_mask(bytes, kKey, offset);
            EXPECT_EQ(bytes, masked_bytewise(pattern(size), kKey, offset))
                << "size " << size << " offset " << offset;
        }
    }
    // The RFC's own example: "Hello" masked with 37 fa 21 3d.
    Bytes hello = test::bytes_of("Hello");
    // The fifth byte shows the key wrapping around: 'o' is 0x6F, and with key[0] = 0x37 it gives
    // 0x58.
    apply_mask(hello, kKey);
    EXPECT_EQ(hello, (Bytes{0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(frame_test, masking_in_pieces_equals_masking_at_once) {
    const Bytes whole = masked_bytewise(pattern(1000), kKey, 0);
    Bytes pieces = pattern(1000);
    std::span<std::uint8_t> rest(pieces);
    std::size_t offset = 0;
    // The pieces begin at offsets 0, 3, 20, 20 and 270, so the key starts in different places. The
    // empty piece must change nothing.
    for (const std::size_t piece : {3u, 17u, 0u, 250u, 1u}) {
        apply_mask(rest.first(piece), kKey, offset);
        rest = rest.subspan(piece);
        // Without this each piece would start again at key[0]. The second piece begins at offset 3
        // and needs key[3] first.
        offset += piece;
    }
    // The remaining 729 bytes start at offset 271, which is 3 modulo 4.
    apply_mask(rest, kKey, offset);
    EXPECT_EQ(pieces, whole);
}

// The header goes into the tail of the headroom, so that it ends exactly where the payload
// begins, whatever its length form.
TEST(frame_test, client_header_uses_shortest_length_form_and_always_masks) {
    struct Row {
        std::uint64_t length;
        Bytes header;  // without the mask key
    };
    // The second byte is the mask bit 0x80 plus the length or a marker: 125 gives 0xFD, marker 126
    // gives 0xFE with two length bytes after it, and marker 127 gives 0xFF with eight. The lengths
    // are big-endian.
    const Row rows[] = {
        {0, {0x82, 0x80}},
        {1, {0x82, 0x81}},
        {125, {0x82, 0xFD}},
        {126, {0x82, 0xFE, 0x00, 0x7E}},                // first length needing 16 bits
        {65535, {0x82, 0xFE, 0xFF, 0xFF}},              // last one fitting in 16 bits
        {65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}},  // first one needing 64 bits
    };
    for (const auto& row : rows) {
        Bytes headroom(kMaxClientFrameHeader);
        const auto header = encode_client_header_before(headroom, Opcode::binary, row.length, kKey);
        // The header has to touch the payload with no gap, because both are sent as one run of
        // bytes. Short headers leave the front of the headroom unused.
        EXPECT_EQ(header.data() + header.size(), headroom.data() + headroom.size()) << row.length;
        Bytes expected = row.header;
        expected.insert(expected.end(), kKey.begin(), kKey.end());
        EXPECT_EQ(Bytes(header.begin(), header.end()), expected) << row.length;
    }
}

TEST(frame_test, client_header_carries_the_opcode_with_fin) {
    struct Row {
        Opcode opcode;
        std::uint8_t first;
    };
    // The first byte is FIN (0x80) plus the opcode, so pong, 0xA, becomes 0x8A.
    const Row rows[] = {
        {Opcode::text, 0x81},
        {Opcode::binary, 0x82},
        {Opcode::close, 0x88},
        {Opcode::pong, 0x8A},
    };
    for (const auto& row : rows) {
        Bytes headroom(kMaxClientFrameHeader);
        const auto header = encode_client_header_before(headroom, row.opcode, 3, kKey);
        EXPECT_EQ(header[0], row.first);
    }
}

// A server frame built from what the client encoded, minus mask bit and key, decodes to the same
// length: the two length encodings agree at every boundary.
TEST(frame_test, encoder_and_decoder_agree_on_lengths) {
    // Values on both sides of each change of form, 125 to 126 and 65535 to 65536, where an
    // off-by-one would show.
    for (const std::uint64_t length : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u}) {
        Bytes headroom(kMaxClientFrameHeader);
        const auto header = encode_client_header_before(headroom, Opcode::binary, length, kKey);
        // The mask key is the last four bytes of a client header. Dropping it and clearing the
        // mask bit is needed because the decoder refuses masked frames.
        Bytes unmasked(header.begin(), header.end() - 4);
        unmasked[1] &= 0x7F;
        const auto decoded = decode_server_header(unmasked);
        ASSERT_TRUE(decoded.has_value() && decoded->has_value()) << length;
        EXPECT_EQ((*decoded)->payload_length, length);
        EXPECT_EQ((*decoded)->header_size, header.size() - 4);
        EXPECT_TRUE((*decoded)->fin);
        EXPECT_EQ((*decoded)->opcode, Opcode::binary);
    }
}

// What the client puts on the wire, read back the way a server reads it: the mask bit and key
// from the header, the payload unmasked with that key.
TEST(frame_test, masked_client_frames_read_back_as_sent) {
    for (const std::size_t length : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u}) {
        const Bytes payload = pattern(length);
        // Headroom first, payload behind it: the layout a sender uses to build a frame in one
        // buffer.
        Bytes frame(kMaxClientFrameHeader + length);
        std::ranges::copy(payload, frame.begin() + kMaxClientFrameHeader);
        const auto header = encode_client_header_before(
            std::span(frame).first(kMaxClientFrameHeader), Opcode::binary, length, kKey);
        apply_mask(std::span(frame).subspan(kMaxClientFrameHeader), kKey);
        // The frame starts where the header starts, not at the front of the buffer. For 126 bytes
        // of payload the header takes 8 bytes, so the first kMaxClientFrameHeader - 8 bytes are
        // skipped.
        const Bytes wire(frame.begin() + static_cast<long>(kMaxClientFrameHeader - header.size()),
                         frame.end());

        ASSERT_EQ(wire[1] & 0x80, 0x80) << length;  // a client always masks
        Bytes server_view = wire;
        server_view[1] &= 0x7F;
        const std::size_t key_at = header.size() - 4;
        // Taken from the wire bytes and not from kKey, so this also checks that the encoder wrote
        // the key in the right place.
        const MaskKey key{wire[key_at], wire[key_at + 1], wire[key_at + 2], wire[key_at + 3]};
        // With the key cut out, what remains is laid out as a server frame, with the payload
        // directly after the length.
        server_view.erase(server_view.begin() + static_cast<long>(key_at),
                          server_view.begin() + static_cast<long>(key_at + 4));
        const auto decoded = decode_server_header(server_view);
        ASSERT_TRUE(decoded.has_value() && decoded->has_value()) << length;
        ASSERT_EQ((*decoded)->frame_size(), server_view.size()) << length;
        std::span<std::uint8_t> received = std::span(server_view).subspan((*decoded)->header_size);
        // An empty payload equals its masked form, so this check is limited to longer ones.
        if (length >= 8) {
            EXPECT_NE(Bytes(received.begin(), received.end()), payload) << "not masked";
        }
        apply_mask(received, key);
        EXPECT_EQ(Bytes(received.begin(), received.end()), payload) << length;
    }
}

TEST(frame_test, decoder_accepts_non_minimal_length_encodings) {
    const Bytes payload = pattern(5);
    // 5 would fit in the short form. The decoder is lenient here, while the encoder writes the
    // shortest form.
    for (const auto form : {LengthForm::sixteen_bit, LengthForm::sixty_four_bit}) {
        const auto decoded = decode_server_header(server_frame(0x82, payload, form));
        ASSERT_TRUE(decoded.has_value() && decoded->has_value());
        EXPECT_EQ((*decoded)->payload_length, 5u);
    }
}

TEST(frame_test, decoder_needs_the_whole_header_and_nothing_more) {
    const Bytes frame = server_frame(0x82, pattern(300), LengthForm::sixty_four_bit);
    // The 64-bit form has a header of 2 + 8 = 10 bytes. With 0 to 9 of them the answer is "not
    // yet", which must stay distinct from an error.
    for (std::size_t available = 0; available < 10; ++available) {
        const auto decoded = decode_server_header(std::span(frame).first(available));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_FALSE(decoded->has_value()) << available;
    }
    const auto decoded = decode_server_header(std::span(frame).first(10));
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    // 10 header bytes plus 300 of payload. The size is known although no payload byte was passed
    // in.
    EXPECT_EQ((*decoded)->frame_size(), 310u);
}

TEST(frame_test, decoder_refuses_what_a_server_must_not_send) {
    struct Row {
        const char* what;
        Bytes header;
        std::string error;
    };
    // Most rows hold a bare header, so the refusal comes before any payload is read or room made
    // for it. The close of 2^63 is reported as a control frame that is too big and not as a
    // message that is too long. The lengths from 2^63 up must stay unsigned, or they would turn
    // negative and pass the limit.
    const Row rows[] = {
        {"masked",
         {0x82, 0x81, 1, 2, 3, 4, 0},
         "WebSocket protocol error: Received a masked frame from server"},
        {"RSV1", {0xC2, 0x00}, "WebSocket protocol error: Reserved bits are non-zero"},
        {"RSV2", {0xA2, 0x00}, "WebSocket protocol error: Reserved bits are non-zero"},
        {"RSV3", {0x92, 0x00}, "WebSocket protocol error: Reserved bits are non-zero"},
        {"opcode 3", {0x83, 0x00}, "WebSocket protocol error: Encountered invalid opcode: 3"},
        {"opcode 7", {0x87, 0x00}, "WebSocket protocol error: Encountered invalid opcode: 7"},
        {"opcode 11", {0x8B, 0x00}, "WebSocket protocol error: Encountered invalid opcode: 11"},
        {"opcode 15", {0x8F, 0x00}, "WebSocket protocol error: Encountered invalid opcode: 15"},
        {"ping of 126",
         {0x89, 0x7E, 0x00, 0x7E},
         "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"},
        {"close of 2^63",
         {0x88, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},
         "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"},
        {"ping without FIN", {0x09, 0x00}, "WebSocket protocol error: Fragmented control frame"},
        {"pong without FIN", {0x0A, 0x00}, "WebSocket protocol error: Fragmented control frame"},
        {"close without FIN", {0x08, 0x00}, "WebSocket protocol error: Fragmented control frame"},
        {"frame of 16 MiB + 1",
         {0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 0x01},
         "Space limit exceeded: Message too long: 16777217 > 16777216"},
        {"frame of 2^63",
         {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},
         "Space limit exceeded: Message too long: 9223372036854775808 > 16777216"},
        {"frame of 2^64 - 1",
         {0x81, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "Space limit exceeded: Message too long: 18446744073709551615 > 16777216"},
    };
    for (const auto& row : rows) {
        const auto decoded = decode_server_header(row.header);
        ASSERT_FALSE(decoded.has_value()) << row.what;
        EXPECT_EQ(decoded.error().message, row.error) << row.what;
        // The detail is repeated as the first cause.
        ASSERT_FALSE(decoded.error().causes.empty());
        // The message is a category prefix followed by the detail, and the first cause is the
        // detail alone, so the message has to end with it.
        EXPECT_TRUE(row.error.ends_with(decoded.error().causes.front())) << row.what;
    }
}

TEST(frame_test, decoder_takes_the_largest_allowed_frame_and_control_frame) {
    // The length bytes give 0x01000000, which is 16777216. The limit is inclusive: one byte more
    // is refused in the table above.
    const auto frame = decode_server_header(Bytes{0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 0});
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    EXPECT_EQ((*frame)->payload_length, kMaxFramePayload);
    // 0x7D is 125, the largest payload a control frame may carry.
    const auto ping = decode_server_header(Bytes{0x89, 0x7D});
    ASSERT_TRUE(ping.has_value() && ping->has_value());
    EXPECT_EQ((*ping)->payload_length, 125u);
}

}  // namespace
}  // namespace korvex::ws
