/*
 * Checks that serial bytes are framed where they were read: a test fills read_space(), and
 * frame_with_headroom(n) returns a span over the same storage with header room, the lane byte and
 * those n bytes. No header is written here, so the tests skip that room and compare the rest.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "session/serial_frame.hpp"
#include "ws/frame.hpp"

namespace korvex::session {
namespace {

constexpr std::size_t kHeadroom = ws::kMaxClientFrameHeader;

// The message part of a frame: what the host receives once the header is stripped.
std::vector<std::uint8_t> message_of(std::span<const std::uint8_t> frame) {
    // Copies, so the result outlives later changes to the buffer; the frame must hold at least
    // kHeadroom bytes.
    return {frame.begin() + kHeadroom, frame.end()};
}

TEST(session_frame_test, full_read_becomes_lane_byte_and_4096_bytes) {
    SerialFrameBuffer buffer(0);
    const std::span<std::uint8_t> space = buffer.read_space();
    ASSERT_EQ(space.size(), 4096U);
    // Values wrap after 255; starting at 1 keeps the first data byte distinct from lane 0.
    std::iota(space.begin(), space.end(), std::uint8_t{1});

    const std::vector<std::uint8_t> message = message_of(buffer.frame_with_headroom(space.size()));
    ASSERT_EQ(message.size(), 4097U);
    EXPECT_EQ(message.front(), 0x00);
    EXPECT_TRUE(std::equal(space.begin(), space.end(), message.begin() + 1));
}

TEST(session_frame_test, read_lands_directly_behind_lane_and_headroom) {
    SerialFrameBuffer buffer(3);
    const std::vector<std::uint8_t> read{0x01, 0x02, 0x03, 0x04, 0x05};
    std::copy(read.begin(), read.end(), buffer.read_space().begin());

    const std::span<std::uint8_t> frame = buffer.frame_with_headroom(read.size());
    EXPECT_EQ(frame.size(), kHeadroom + 6);
    EXPECT_EQ(message_of(frame), (std::vector<std::uint8_t>{0x03, 0x01, 0x02, 0x03, 0x04, 0x05}));
    // The header is written into the room just in front of the lane byte.
    EXPECT_EQ(buffer.read_space().data(), frame.data() + kHeadroom + 1);
}

TEST(session_frame_test, lane_byte_survives_in_place_masking_of_the_previous_frame) {
    SerialFrameBuffer buffer(0xA5);
    buffer.read_space()[0] = 0x10;
    const std::span<std::uint8_t> first = buffer.frame_with_headroom(1);
    // Masking XORs the lane byte too, 0xA5 ^ 0xFF = 0x5A, so the second frame matches only if 0xA5
    // is put back.
    ws::apply_mask(first.subspan(kHeadroom), ws::MaskKey{0xFF, 0x0F, 0xF0, 0x55});

    buffer.read_space()[0] = 0x20;
    EXPECT_EQ(message_of(buffer.frame_with_headroom(1)), (std::vector<std::uint8_t>{0xA5, 0x20}));
}

}  // namespace
}  // namespace korvex::session
