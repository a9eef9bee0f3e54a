#include "ws/message_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ws_test_frames.hpp"

namespace korvex::ws {
namespace {

using namespace test;

struct Event {
    MessageKind kind;
    std::string payload;

    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << static_cast<int>(event.kind) << " \"" << event.payload << "\"";
}

// Feeds `stream` the way a connection would: appending `chunk` bytes at a time to a buffer, calling
// read() until it needs more, and dropping consumed bytes. Stops at the first error, whose text
// ends the list.
struct Outcome {
    std::vector<Event> events;
    std::string error;
};

// Rendered errors: the detail repeated as the first cause.
std::string rendered(std::string_view prefix, std::string_view detail) {
    return std::string(prefix) + std::string(detail) + ": " + std::string(detail);
}
std::string protocol(std::string_view detail) {
    return rendered("WebSocket protocol error: ", detail);
}
std::string utf8(std::string_view detail) {
    return rendered("UTF-8 encoding error: ", detail);
}
std::string capacity(std::string_view detail) {
    return rendered("Space limit exceeded: ", detail);
}

Outcome feed(const Bytes& stream, std::size_t chunk = SIZE_MAX) {
    MessageReader reader;
    Outcome outcome;
    Bytes buffer;
    std::size_t fed = 0;
    while (fed < stream.size() || !buffer.empty()) {
        const std::size_t take = std::min(chunk, stream.size() - fed);
        buffer.insert(buffer.end(), stream.begin() + static_cast<long>(fed),
                      stream.begin() + static_cast<long>(fed + take));
        fed += take;
        for (;;) {
            const auto step = reader.read(buffer);
            if (!step) {
                outcome.error = step.error().render();
                return outcome;
            }
            if (step->message) {
                const auto& payload = step->message->payload;
                outcome.events.push_back(
                    {step->message->kind, std::string(payload.begin(), payload.end())});
            }
            if (step->consumed == 0) {
                EXPECT_FALSE(step->message.has_value());
                break;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(step->consumed));
        }
        if (take == 0) {
            break;  // stream ended inside a frame
        }
    }
    return outcome;
}

TEST(message_reader_test, delivers_every_kind_of_message_whatever_the_chunking) {
    const Bytes stream = concat({
        server_frame(kFinText, "hello"),
        server_frame(kFinBinary, Bytes{0, 1, 2}),
        server_frame(kFinText, ""),
        server_frame(kFinPing, "are you there"),
        server_frame(kFinPong, "unsolicited"),
        // Fragmented text with a code point (U+2714) split between fragments and a ping between.
        server_frame(kText, "ok \xE2"),
        server_frame(kFinPing, "p"),
        server_frame(kContinuation, "\x9C"),
        server_frame(kContinuation, ""),
        server_frame(kFinContinuation, "\x94!"),
        server_frame(kBinary, Bytes{9}),
        server_frame(kFinContinuation, Bytes{8}),
        server_frame(kFinClose, Bytes{0x03, 0xE8, 'b', 'y', 'e'}),
    });
    const std::vector<Event> expected = {
        {MessageKind::text, "hello"},
        {MessageKind::binary, std::string("\0\1\2", 3)},
        {MessageKind::text, ""},
        {MessageKind::ping, "are you there"},
        {MessageKind::pong, "unsolicited"},
        {MessageKind::ping, "p"},
        {MessageKind::text, "ok \xE2\x9C\x94!"},
        {MessageKind::binary, "\x09\x08"},
        {MessageKind::close,
         "\x03\xE8"
         "bye"},
    };
    for (const std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        const auto outcome = feed(stream, chunk);
        EXPECT_EQ(outcome.error, "") << chunk;
        EXPECT_EQ(outcome.events, expected) << chunk;
    }
}

TEST(message_reader_test, sizes_at_the_length_encoding_boundaries_come_through_intact) {
    for (const std::size_t size : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 7);
        }
        for (const auto form : {LengthForm::shortest, LengthForm::sixty_four_bit}) {
            const auto outcome = feed(server_frame(kFinBinary, payload, form));
            ASSERT_EQ(outcome.events.size(), 1u) << size;
            EXPECT_EQ(outcome.events[0].payload, std::string(payload.begin(), payload.end()));
        }
    }
}

TEST(message_reader_test, a_partial_frame_consumes_nothing_and_names_its_size) {
    const Bytes frame = server_frame(kFinBinary, Bytes(300, 0xAB));
    MessageReader reader;
    for (std::size_t available = 0; available < frame.size(); ++available) {
        const auto step = reader.read(std::span(frame).first(available));
        ASSERT_TRUE(step.has_value());
        EXPECT_EQ(step->consumed, 0u);
        EXPECT_FALSE(step->message.has_value());
        EXPECT_EQ(step->next_frame_size, available >= 4 ? frame.size() : 0u) << available;
    }
    const auto step = reader.read(frame);
    ASSERT_TRUE(step.has_value() && step->message.has_value());
    EXPECT_EQ(step->consumed, frame.size());
}

TEST(message_reader_test, a_single_frame_message_is_a_view_into_the_callers_bytes) {
    const Bytes frame = server_frame(kFinText, "zero copy");
    MessageReader reader;
    const auto step = reader.read(frame);
    ASSERT_TRUE(step.has_value() && step->message.has_value());
    EXPECT_EQ(step->message->payload.data(), frame.data() + 2);
}

TEST(message_reader_test, absorbed_fragments_are_consumed_without_a_message) {
    const Bytes first = server_frame(kBinary, Bytes{1, 2});
    const Bytes stream = concat({first, server_frame(kContinuation, Bytes{3}), Bytes{0x80}});
    MessageReader reader;
    const auto step = reader.read(stream);
    ASSERT_TRUE(step.has_value());
    EXPECT_FALSE(step->message.has_value());
    EXPECT_EQ(step->consumed, stream.size() - 1);  // the lone header byte stays
}

TEST(message_reader_test, refuses_what_a_server_must_not_send) {
    const Bytes hello = server_frame(kFinText, "hello");
    struct Row {
        const char* what;
        Bytes stream;
        std::string error;  // rendered; events before it are not checked
    };
    const Row rows[] = {
        {"masked frame", concat({hello, Bytes{0x81, 0x81, 1, 2, 3, 4, 'x'}}),
         protocol("Received a masked frame from server")},
        {"reserved bit", Bytes{0xC1, 0x00}, protocol("Reserved bits are non-zero")},
        {"opcode 3", Bytes{0x83, 0x00}, protocol("Encountered invalid opcode: 3")},
        {"opcode 12", Bytes{0x8C, 0x00}, protocol("Encountered invalid opcode: 12")},
        {"big ping", server_frame(kFinPing, Bytes(126, 0)),
         protocol("Control frame too big (payload must be 125 bytes or less)")},
        {"fragmented ping", server_frame(0x09, ""), protocol("Fragmented control frame")},
        {"continuation first", server_frame(kFinContinuation, "x"),
         protocol("Continue frame but nothing to continue")},
        {"continuation after a whole message", concat({hello, server_frame(kContinuation, "x")}),
         protocol("Continue frame but nothing to continue")},
        {"text inside a message", concat({server_frame(kText, "a"), server_frame(kFinText, "b")}),
         protocol("While waiting for more fragments received: TEXT")},
        {"binary inside a message", concat({server_frame(kText, "a"), server_frame(kBinary, "b")}),
         protocol("While waiting for more fragments received: BINARY")},
        {"invalid text", server_frame(kFinText, "a\xFF"),
         utf8("invalid utf-8 sequence of 1 bytes from index 1")},
        {"text broken after three bytes of a character", server_frame(kFinText, "ab\xF0\x9F\x98 "),
         utf8("invalid utf-8 sequence of 3 bytes from index 2")},
        {"invalid text in a later fragment",
         concat({server_frame(kText, "abc"), server_frame(kContinuation, "\xC0\xAF")}),
         utf8("invalid utf-8 sequence of 1 bytes from index 3")},
        {"text truncated at the end of its message",
         concat({server_frame(kText, "ab"), server_frame(kFinContinuation, "\xE2\x9C")}),
         utf8("incomplete utf-8 byte sequence from index 2")},
        {"close of one byte", server_frame(kFinClose, Bytes{0x03}),
         protocol("Invalid close sequence")},
        {"close with invalid reason", server_frame(kFinClose, Bytes{0x03, 0xE8, 0xC3}),
         utf8("incomplete utf-8 byte sequence from index 0")},
        // Limits fail from the header alone: no payload byte follows in these streams.
        {"frame over 16 MiB", Bytes{0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 0x01},
         capacity("Message too long: 16777217 > 16777216")},
        {"frame of 2^63", Bytes{0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},
         capacity("Message too long: 9223372036854775808 > 16777216")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(feed(row.stream).error, row.error) << row.what;
        EXPECT_EQ(feed(row.stream, 1).error, row.error) << row.what << " (one byte at a time)";
    }
}

TEST(message_reader_test, binary_is_not_checked_for_utf8_and_close_codes_are_not_judged) {
    const auto outcome = feed(concat({
        server_frame(kFinBinary, Bytes{0xFF, 0xC0}),
        server_frame(kFinClose, Bytes{0x00, 0x00}),  // code 0: invalid, still a close
        server_frame(kFinClose, Bytes{}),            // no code at all
    }));
    EXPECT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.events.size(), 3u);
    EXPECT_EQ(outcome.events[1].kind, MessageKind::close);
    EXPECT_EQ(outcome.events[2], (Event{MessageKind::close, ""}));
}

TEST(message_reader_test,
     message_over_64_mib_fails_from_the_header_of_the_fragment_that_passes_it) {
    MessageReader reader;
    Bytes fragment = server_frame(kBinary, Bytes(kMaxFramePayload, 0x55));
    ASSERT_TRUE(reader.read(fragment).has_value());
    fragment[0] = kContinuation;
    for (int i = 0; i < 3; ++i) {
        const auto step = reader.read(fragment);
        ASSERT_TRUE(step.has_value());
        EXPECT_EQ(step->consumed, fragment.size());
    }
    // 64 MiB assembled so far; one more byte is announced by a header with no payload behind it.
    const auto step = reader.read(Bytes{kFinContinuation, 0x01});
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().render(), capacity("Message too long: 67108865 > 67108864"));
}

TEST(message_reader_test, a_message_of_exactly_64_mib_is_accepted) {
    MessageReader reader;
    Bytes fragment = server_frame(kBinary, Bytes(kMaxFramePayload, 0x55));
    ASSERT_TRUE(reader.read(fragment).has_value());
    fragment[0] = kContinuation;
    ASSERT_TRUE(reader.read(fragment).has_value());
    ASSERT_TRUE(reader.read(fragment).has_value());
    fragment[0] = kFinContinuation;
    const auto step = reader.read(fragment);
    ASSERT_TRUE(step.has_value() && step->message.has_value());
    EXPECT_EQ(step->message->payload.size(), kMaxMessagePayload);
    EXPECT_EQ(step->message->payload.front(), 0x55);
    EXPECT_EQ(step->message->payload.back(), 0x55);
}

TEST(message_reader_test, a_message_of_endless_empty_fragments_fails_at_the_fragment_cap) {
    MessageReader reader;
    ASSERT_TRUE(reader.read(Bytes{kBinary, 0x01, 0x55}).has_value());
    // Fragments 2 .. kMaxMessageFrames, empty and not final, fed in large batches.
    const std::size_t per_batch = 64 * 1024;
    Bytes batch;
    for (std::size_t i = 0; i < per_batch; ++i) {
        batch.insert(batch.end(), {kContinuation, 0x00});
    }
    std::size_t fed = 1;
    while (fed + per_batch <= kMaxMessageFrames) {
        const auto step = reader.read(batch);
        ASSERT_TRUE(step.has_value());
        ASSERT_EQ(step->consumed, batch.size());
        fed += per_batch;
    }
    const auto last = reader.read(Bytes(
        batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(2 * (kMaxMessageFrames - fed))));
    ASSERT_TRUE(last.has_value());
    // One more fragment, even the final one, is one too many.
    const auto step = reader.read(Bytes{kFinContinuation, 0x00});
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().render(), capacity("Too many fragments: 1048577 > 1048576"));
}

}  // namespace
}  // namespace korvex::ws
