#include "ws/close.hpp"

#include <gtest/gtest.h>

#include "ws_test_frames.hpp"

namespace korvex::ws {
namespace {

using test::Bytes;

TEST(close_test, reply_echoes_codes_a_peer_may_send_and_answers_others_with_1002) {
    struct Row {
        Bytes received;
        Bytes reply;
    };
    const Row rows[] = {
        {{}, {}},                                     // empty close, empty answer
        {{0x03, 0xE8}, {0x03, 0xE8}},                 // 1000
        {{0x03, 0xE9, 'b', 'y', 'e'}, {0x03, 0xE9}},  // 1001, reason not echoed
        {{0x03, 0xF3}, {0x03, 0xF3}},                 // 1011
        {{0x0F, 0xA0}, {0x0F, 0xA0}},                 // 4000, private use
        {{0x00, 0x00}, {0x03, 0xEA}},                 // 0
        {{0x03, 0xEC}, {0x03, 0xEA}},                 // 1004, reserved
        {{0x03, 0xED}, {0x03, 0xEA}},                 // 1005, never on the wire
        {{0x03, 0xEE}, {0x03, 0xEA}},                 // 1006, never on the wire
        {{0x03, 0xF7}, {0x03, 0xEA}},                 // 1015, never on the wire
        {{0x07, 0xD0}, {0x03, 0xEA}},                 // 2000, reserved for the protocol
        {{0x13, 0x88}, {0x03, 0xEA}},                 // 5000
    };
    for (const auto& row : rows) {
        const auto reply = close_reply(row.received);
        EXPECT_EQ(Bytes(reply.payload().begin(), reply.payload().end()), row.reply);
    }
}

TEST(close_test, payload_is_empty_or_a_code_with_a_utf8_reason) {
    EXPECT_TRUE(check_close_payload(Bytes{}));
    EXPECT_TRUE(check_close_payload(Bytes{0x03, 0xE8}));
    EXPECT_TRUE(check_close_payload(Bytes{0x00, 0x00, 0xE2, 0x9C, 0x94}));
    EXPECT_EQ(check_close_payload(Bytes{0x03}).error().message,
              "WebSocket protocol error: Invalid close sequence");
    EXPECT_EQ(check_close_payload(Bytes{0x03, 0xE8, 0xFF}).error().message,
              "UTF-8 encoding error: invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace korvex::ws
