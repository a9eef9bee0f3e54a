// The client's protocol rules on scripted host bytes, without a socket: what is delivered, what
// is written back, when the connection has ended, and how much one look does.

#include "ws/client_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ws/ws_error.hpp"
#include "ws_test_frames.hpp"

namespace korvex::ws {
namespace {

using test::Bytes;
using test::bytes_of;
using test::concat;
using test::kFinBinary;
using test::kFinClose;
using test::kFinContinuation;
using test::kFinPing;
using test::kFinPong;
using test::kFinText;
using test::kText;
using test::server_frame;

using Action = ClientProtocol::Action;

std::string printable(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F) {
            text += static_cast<char>(byte);
        } else {
            static constexpr char kDigits[] = "0123456789abcdef";
            text += "\\x";
            text += kDigits[byte >> 4];
            text += kDigits[byte & 15];
        }
    }
    return text;
}

std::string describe(MessageKind kind) {
    switch (kind) {
        case MessageKind::text:
            return "text";
        case MessageKind::binary:
            return "binary";
        case MessageKind::close:
            return "close";
        case MessageKind::ping:
            return "ping";
        case MessageKind::pong:
            return "pong";
    }
    return "?";
}

// Plays the connection's part: hands the machine the host's bytes a socket's read at a time,
// "writes" the frames it asks for (failing the ones the test says), and keeps a log of both.
class FakeConnection {
  public:
    explicit FakeConnection(Bytes host_bytes, bool host_ends = true)
        : incoming_(std::move(host_bytes)), host_ends_(host_ends) {}

    ClientProtocol protocol;
    ReadBuffer buffer;
    std::string log;  // "write pong hi; write close \x03\xe8; "
    // Bytes per read, as a socket gives them.
    std::size_t read_size = ReadBuffer::kReadChunk;
    // Writes numbered from 1 that fail.
    std::vector<int> failing_writes;
    // The client's own close, sent before the look that reads host byte N.
    std::optional<std::size_t> own_close_at;
    // False while a frame of the client's own is being written.
    bool may_write = true;

    // One look: "ready", "pause" or "idle" (nothing more has arrived).
    std::string look() {
        protocol.begin_round(buffer);
        for (;;) {
            const ClientProtocol::Next next = protocol.next(buffer, may_write);
            switch (next.action) {
                case Action::ready:
                    return "ready";
                case Action::pause:
                    return "pause";
                case Action::write: {
                    log +=
                        std::string(next.opcode == Opcode::pong ? "write pong " : "write close ") +
                        printable(next.payload) + "; ";
                    ++writes_;
                    if (std::ranges::find(failing_writes, writes_) != failing_writes.end()) {
                        protocol.written(std::unexpected(io_error(EPIPE)));
                    } else {
                        protocol.written({});
                    }
                    break;
                }
                case Action::read:
                    if (own_close_at && fed_ >= *own_close_at) {
                        own_close_at.reset();
                        protocol.mark_close_sent();
                        log += "own close; ";
                    }
                    if (fed_ == incoming_.size()) {
                        if (!host_ends_) {
                            return "idle";
                        }
                        protocol.end_of_stream();
                        break;
                    }
                    const auto space = buffer.space(next.frame_size);
                    const std::size_t size =
                        std::min({read_size, space.size(), incoming_.size() - fed_});
                    std::copy_n(incoming_.begin() + static_cast<long>(fed_), size, space.begin());
                    buffer.commit(size);
                    fed_ += size;
                    protocol.received(size);
                    break;
            }
        }
    }

    // Looks and takes until the end or a failure, logging every message and the end.
    std::string transcript() {
        for (int looks = 0; looks < 10000; ++looks) {
            if (look() != "ready") {
                continue;
            }
            const auto taken = protocol.take();
            if (!taken) {
                return log + "failed: " + taken.error().render();
            }
            if (!*taken) {
                return log + "end";
            }
            log += describe((*taken)->kind) + " " + printable((*taken)->payload) + "; ";
        }
        return log + "still going";
    }

    std::size_t fed() const { return fed_; }

  private:
    Bytes incoming_;
    bool host_ends_;
    std::size_t fed_ = 0;
    int writes_ = 0;
};

constexpr const char* kReset =
    "failed: WebSocket protocol error: Connection reset without closing handshake: Connection "
    "reset without closing handshake";

TEST(client_protocol_test, answers_delivers_and_ends_as_the_host_bytes_say) {
    struct Row {
        const char* what;
        Bytes host;
        std::vector<int> failing_writes;
        std::string transcript;
    };
    const Row rows[] = {
        {"a ping is answered with its own payload",
         concat({server_frame(kFinPing, "hi"), server_frame(kFinText, "x"),
                 server_frame(kFinClose, "")}),
         {},
         "write pong hi; text x; write close ; close ; end"},
        {"a ping between fragments is answered before the message completes",
         concat({server_frame(kText, "he"), server_frame(kFinPing, "p"),
                 server_frame(kFinContinuation, "llo"), server_frame(kFinClose, "")}),
         {},
         "write pong p; text hello; write close ; close ; end"},
        {"a pong is dropped, nothing answers it",
         concat({server_frame(kFinPong, "q"), server_frame(kFinBinary, "b"),
                 server_frame(kFinClose, "")}),
         {},
         "binary b; write close ; close ; end"},
        {"the close is answered once with its code and delivered; the end follows",
         server_frame(kFinClose,
                      "\x03\xe8"
                      "bye"),
         {},
         R"(write close \x03\xe8; close \x03\xe8bye; end)"},
        {"a close with a code no peer may send is answered with 1002",
         server_frame(kFinClose, "\x03\xed"),
         {},
         R"(write close \x03\xea; close \x03\xed; end)"},
        {"after the host's close, frames and garbage are not read",
         concat({server_frame(kFinClose, ""), server_frame(kFinPing, "late"),
                 server_frame(kFinText, "late"), Bytes{0xFF, 0xFF, 0xFF}}),
         {},
         "write close ; close ; end"},
        {"the end of the stream without a close is a reset",
         server_frame(kFinText, "x"),
         {},
         std::string("text x; ") + kReset},
        {"the end of the stream inside a frame is a reset", Bytes{kFinText, 0x05, 'a'}, {}, kReset},
        {"a frame the host must not send fails the connection",
         concat(
             {server_frame(kFinText, "x"), server_frame(0xC1, "y"), server_frame(kFinClose, "")}),
         {},
         "text x; failed: WebSocket protocol error: Reserved bits are non-zero: Reserved bits are "
         "non-zero"},
        {"a pong that cannot be written fails the connection",
         concat({server_frame(kFinPing, "hi"), server_frame(kFinText, "x")}),
         {1},
         "write pong hi; failed: IO error: Broken pipe (os error 32): Broken pipe (os error 32)"},
        {"a close reply that cannot be written still delivers the close",
         concat({server_frame(kFinClose, "")}),
         {1},
         "write close ; close ; end"},
    };
    for (const auto& row : rows) {
        FakeConnection connection(row.host);
        connection.failing_writes = row.failing_writes;
        EXPECT_EQ(connection.transcript(), row.transcript) << row.what;
    }
}

TEST(client_protocol_test, reads_cut_anywhere_give_the_same_transcript) {
    const Bytes host = concat(
        {server_frame(kFinPing, "one"), server_frame(kText, "frag"), server_frame(kFinPing, "two"),
         server_frame(kFinContinuation, "ment"), server_frame(kFinBinary, Bytes(300, 'b')),
         server_frame(kFinPong, ""), server_frame(kFinClose, "\x03\xe8")});
    FakeConnection whole(host);
    const std::string expected = whole.transcript();
    for (std::size_t read_size = 1; read_size < 40; ++read_size) {
        FakeConnection cut(host);
        cut.read_size = read_size;
        EXPECT_EQ(cut.transcript(), expected) << read_size;
    }
}

TEST(client_protocol_test, after_its_own_close_the_client_answers_no_ping_and_sends_nothing) {
    const Bytes ping = server_frame(kFinPing, "p");
    FakeConnection connection(concat({ping, ping, server_frame(kFinClose, "\x03\xe8")}));
    connection.read_size = ping.size();
    connection.own_close_at = ping.size();
    // The close that follows is not answered either: one close each way.
    EXPECT_EQ(connection.transcript(), "write pong p; own close; close \\x03\\xe8; end");
    EXPECT_EQ(connection.protocol.may_send().error().render(),
              "WebSocket protocol error: Sending after closing is not allowed: Sending after "
              "closing is not allowed");
}

TEST(client_protocol_test, after_the_close_reply_nothing_may_be_sent) {
    FakeConnection connection(server_frame(kFinClose, ""), false);
    EXPECT_TRUE(connection.protocol.may_send().has_value());
    EXPECT_EQ(connection.look(), "ready");
    EXPECT_EQ(connection.log, "write close ; ");
    EXPECT_FALSE(connection.protocol.may_send().has_value());
}

// What a host sends after its close is thrown away as it comes, not kept until the end.
TEST(client_protocol_test, bytes_after_the_close_do_not_pile_up) {
    FakeConnection connection(concat({server_frame(kFinClose, ""), Bytes(1024 * 1024, 0xFF)}),
                              false);
    EXPECT_EQ(connection.look(), "ready");
    ASSERT_EQ((*connection.protocol.take())->kind, MessageKind::close);
    while (connection.look() == "pause") {
        EXPECT_LE(connection.buffer.unread().size(), ReadBuffer::kReadChunk);
    }
    EXPECT_EQ(connection.fed(), server_frame(kFinClose, "").size() + 1024 * 1024);
    EXPECT_FALSE(connection.protocol.ready());
    EXPECT_LE(connection.buffer.unread().size(), ReadBuffer::kReadChunk);
}

// end_arrived() tells the session's end from a message before take() gives it.
TEST(client_protocol_test, ending_tells_the_end_from_a_message) {
    struct Row {
        const char* what;
        Bytes host;
        bool host_ends;
        std::optional<bool> ending;  // after one look; nullopt: not ready
    };
    const Row rows[] = {
        {"nothing yet", {}, false, std::nullopt},
        {"a text message", server_frame(kFinText, "x"), false, false},
        {"a binary message", server_frame(kFinBinary, "x"), false, false},
        {"a close", server_frame(kFinClose, ""), false, true},
        {"a failure", server_frame(0xC1, ""), false, true},
        {"the end of the stream", {}, true, true},
    };
    for (const auto& row : rows) {
        FakeConnection connection(row.host, row.host_ends);
        connection.look();
        EXPECT_EQ(connection.protocol.ready(), row.ending.has_value()) << row.what;
        EXPECT_EQ(connection.protocol.end_arrived(), row.ending.value_or(false)) << row.what;
    }
}

// The end of the stream reported after a failure (a watch that does not read sees the socket
// end) does not replace the failure: the first reason is the one the session ends with.
TEST(client_protocol_test, a_failure_stays_whatever_is_reported_after_it) {
    FakeConnection connection(server_frame(0xC1, ""), /*host_ends=*/false);
    EXPECT_EQ(connection.look(), "ready");
    const std::string failure = connection.protocol.take().error().render();
    connection.protocol.end_of_stream();
    const auto after = connection.protocol.take();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().render(), failure);
}

TEST(client_protocol_test, the_end_and_a_failure_stay_for_every_later_take) {
    for (const Bytes& host : {server_frame(kFinClose, ""), server_frame(0xC1, "")}) {
        FakeConnection connection(host);
        EXPECT_EQ(connection.look(), "ready");
        if (host[0] == kFinClose) {
            ASSERT_TRUE(connection.protocol.take().has_value());  // the close itself
            EXPECT_EQ(connection.look(), "ready");
        }
        const auto end = connection.protocol.take();
        for (int repeat = 0; repeat < 3; ++repeat) {
            EXPECT_EQ(connection.look(), "ready");
            const auto again = connection.protocol.take();
            EXPECT_EQ(again.has_value(), end.has_value());
            if (!end) {
                EXPECT_EQ(again.error().render(), end.error().render());
            } else {
                EXPECT_FALSE(again->has_value());
            }
        }
    }
}

TEST(client_protocol_test, a_taken_payload_stays_until_the_next_look) {
    FakeConnection connection(
        concat({server_frame(kFinText, "first"), server_frame(kFinText, "second")}), false);
    EXPECT_EQ(connection.look(), "ready");
    const auto first = connection.protocol.take();
    ASSERT_TRUE(first && *first);
    EXPECT_FALSE(connection.protocol.ready());
    // Its frame is still in the buffer, under the view, until the next look begins.
    const std::size_t unread = connection.buffer.unread().size();
    EXPECT_EQ(printable((*first)->payload), "first");
    EXPECT_EQ(connection.look(), "ready");
    EXPECT_LT(connection.buffer.unread().size(), unread);
    const auto second = connection.protocol.take();
    EXPECT_EQ(printable((*second)->payload), "second");
}

TEST(client_protocol_test, a_take_before_anything_arrived_is_an_abandoned_receive) {
    FakeConnection connection({}, false);
    EXPECT_EQ(connection.look(), "idle");
    EXPECT_EQ(connection.protocol.take().error().render(),
              "IO error: Operation canceled (os error 125): Operation canceled (os error 125)");
}

TEST(client_protocol_test, a_failed_step_replaces_what_was_waiting) {
    FakeConnection connection(server_frame(kFinText, "x"), false);
    EXPECT_EQ(connection.look(), "ready");
    connection.protocol.fail(io_error(ENOMEM));
    EXPECT_TRUE(connection.protocol.end_arrived());
    EXPECT_EQ(connection.protocol.take().error().render(),
              "IO error: Cannot allocate memory (os error 12): Cannot allocate memory (os error "
              "12)");
}

// While the client's own frame is being written nothing else can go out: what the host's pings
// and close are owed waits, the host is still read, and the latest ping alone is answered.
TEST(client_protocol_test, what_is_owed_while_a_frame_is_under_way_goes_out_after_it) {
    struct Row {
        const char* what;
        Bytes host;
        std::string while_writing;  // what the look came to, writes held (nothing is written)
        std::string after;          // the log once writes may go out again
    };
    const Row rows[] = {
        {"pings are read on; the latest is answered once",
         concat({server_frame(kFinPing, "one"), server_frame(kFinPing, "two"),
                 server_frame(kFinText, "x")}),
         "ready", "write pong two; "},
        {"a close takes the place of an owed pong",
         concat({server_frame(kFinPing, "p"), server_frame(kFinClose, "\x03\xe8")}), "ready",
         "write close \\x03\\xe8; "},
        {"nothing owed, nothing written", server_frame(kFinPong, "q"), "idle", ""},
    };
    for (const auto& row : rows) {
        FakeConnection connection(row.host, false);
        connection.may_write = false;
        EXPECT_EQ(connection.look(), row.while_writing) << row.what;
        EXPECT_EQ(connection.log, "") << row.what;
        connection.may_write = true;
        connection.look();
        EXPECT_EQ(connection.log, row.after) << row.what;
        EXPECT_EQ(connection.protocol.bytes_received(), row.host.size()) << row.what;
    }
}

// What a ready message weighs, before it is taken: the size of a text or binary payload.
TEST(client_protocol_test, ready_size_is_the_waiting_data_message) {
    struct Row {
        const char* what;
        Bytes host;
        std::size_t size;
    };
    const Row rows[] = {
        {"nothing yet", {}, 0},
        {"binary", server_frame(kFinBinary, Bytes(300, 'b')), 300},
        {"text in fragments",
         concat({server_frame(kText, "ab"), server_frame(kFinContinuation, "c")}), 3},
        {"a close is not data", server_frame(kFinClose, ""), 0},
        {"a failure is not data", server_frame(0xC1, ""), 0},
    };
    for (const auto& row : rows) {
        FakeConnection connection(row.host, false);
        connection.look();
        EXPECT_EQ(connection.protocol.ready_size(), row.size) << row.what;
    }
}

// A host that floods must not keep the caller in one look: 64 pings and pongs, or 256 KiB, and
// the look ends without a message; the next look goes on where this one stopped.
TEST(client_protocol_test, one_look_does_a_bounded_amount_of_work) {
    Bytes flood;
    for (int i = 0; i < 100; ++i) {
        flood = concat({flood, server_frame(kFinPing, "p"), server_frame(kFinPong, "q")});
    }
    FakeConnection controls(concat({flood, server_frame(kFinText, "behind the flood")}), false);
    std::vector<std::size_t> pongs_per_look;
    std::string ended;
    std::size_t pongs_before = 0;
    while ((ended = controls.look()) == "pause") {
        const std::size_t pongs =
            static_cast<std::size_t>(std::count(controls.log.begin(), controls.log.end(), ';'));
        pongs_per_look.push_back(pongs - pongs_before);
        pongs_before = pongs;
    }
    EXPECT_EQ(ended, "ready");
    // 64 control frames a look: 32 pings and 32 pongs each time, the last 4 pings come with the
    // text.
    EXPECT_EQ(pongs_per_look, (std::vector<std::size_t>{32, 32, 32}));
    EXPECT_EQ(printable((*controls.protocol.take())->payload), "behind the flood");

    // One frame of 600 KiB read 64 KiB at a time: 4 reads a look.
    const std::size_t big = 600 * 1024;
    FakeConnection bytes(server_frame(kFinBinary, Bytes(big, 'b')), false);
    bytes.read_size = ReadBuffer::kReadChunk;
    EXPECT_EQ(bytes.look(), "pause");
    EXPECT_EQ(bytes.fed(), ClientProtocol::kBytesPerRound);
    EXPECT_EQ(bytes.look(), "pause");
    EXPECT_EQ(bytes.fed(), 2 * ClientProtocol::kBytesPerRound);
    EXPECT_EQ(bytes.look(), "ready");
    EXPECT_EQ((*bytes.protocol.take())->payload.size(), big);
}

}  // namespace
}  // namespace korvex::ws
