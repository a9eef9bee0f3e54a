#include "ws/close.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(close_test, own_close_carries_the_code_and_as_much_of_the_reason_as_fits_whole) {
    const std::string a122(122, 'a');
    const std::string a123(123, 'a');
    struct Row {
        std::string reason;
        std::string kept;
    };
    const Row rows[] = {
        {"", ""},                                                  // code alone
        {"serial port closed (EOF)", "serial port closed (EOF)"},  // short: whole
        {a123, a123},                                              // exactly the room
        {a123 + "b", a123},                                        // one byte too many
        {a122 + "\u00e9", a122},  // a 2-byte character cut: left out whole
        {std::string(121, 'a') + "\u00e9", std::string(121, 'a') + "\u00e9"},  // fits
        {std::string(120, 'a') + "\U0001F50C", std::string(120, 'a')},         // 4 bytes, 3 of room
        {"ok\xff"
         "after",
         "ok"},  // not UTF-8: cut where it stops being UTF-8
    };
    for (const auto& row : rows) {
        const ClosePayload close = close_payload(kGoingAway, row.reason);
        const Bytes payload(close.payload().begin(), close.payload().end());
        ASSERT_GE(payload.size(), 2U) << row.reason;
        EXPECT_EQ(payload[0], 0x03);
        EXPECT_EQ(payload[1], 0xE9);
        EXPECT_EQ(std::string(payload.begin() + 2, payload.end()), row.kept);
        EXPECT_LE(payload.size(), 125U);
        // Whatever the reason, the host accepts the close as a valid one.
        EXPECT_TRUE(check_close_payload(payload)) << row.reason;
    }
}

}  // namespace
}  // namespace korvex::ws
