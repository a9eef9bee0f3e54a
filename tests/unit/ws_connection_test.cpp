// The connection halves against a scripted server on the same event loop.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ws/connect.hpp"
#include "ws/handshake.hpp"
#include "ws/read_buffer.hpp"
#include "ws_test_frames.hpp"

namespace korvex::ws {
namespace {

using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;
using test::Bytes;
using test::bytes_of;
using test::server_frame;

// With this token a failed operation throws and so fails the test. Where an error is an expected
// outcome, as_tuple wraps it to return the error as a value.
constexpr auto kUse = asio::use_awaitable;

// A server that completes the opening handshake correctly, then talks frames.
class ScriptedServer {
  public:
    // Port 0 lets the kernel choose a free port, so tests do not collide. The acceptor listens
    // from here on, so a client can connect before accept() is called.
    explicit ScriptedServer(asio::io_context& context)
        : acceptor_(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
    }

    // The client's side: a connection to this server, or an exception that fails the test.
    asio::awaitable<Connection> connect_client() {
        // Named: g++ 12 destroys a braced temporary in a co_await expression twice.
        const net::ConnectOptions direct;
        // A failure is thrown because GoogleTest's ASSERT macros use a plain return, which a
        // coroutine does not allow.
        auto connection = co_await connect(url(), direct);
        if (!connection) {
            throw std::runtime_error(connection.error().render());
        }
        co_return std::move(*connection);
    }

    // Takes one client and answers its upgrade request with the accept value derived from its key,
    // then hands over the socket for raw frames. The read may go past the blank line into head,
    // but a client sends no frames until it has the 101 reply, so none is lost.
    asio::awaitable<tcp::socket> accept() {
        tcp::socket socket = co_await acceptor_.async_accept(kUse);
        std::string head;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", kUse);
        // 19 is the length of the header name with its colon and space. The key is 16 bytes in
        // base64, which is 24 characters.
        const auto key_at = head.find("Sec-WebSocket-Key: ") + 19;
        const std::string key = head.substr(key_at, 24);
        const std::string response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Accept: " +
            accept_value(key) + "\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(response), kUse);
        co_return socket;
    }

  private:
    tcp::acceptor acceptor_;
};

// One frame as the server sees it: first is the raw opening byte, FIN bit and opcode together,
// such as 0x8A for a final pong, and payload is already unmasked.
struct ClientFrame {
    std::uint8_t first;
    Bytes payload;
};

// Reads exactly one frame in wire order: two header bytes, four mask bytes, then the payload.
// Later bytes stay in the socket for the next call.
asio::awaitable<ClientFrame> read_client_frame(tcp::socket& socket) {
    std::uint8_t head[2];
    co_await asio::async_read(socket, asio::buffer(head), kUse);
    EXPECT_TRUE(head[1] & 0x80) << "client frames are masked";
    std::uint8_t mask[4];
    Bytes payload(head[1] & 0x7F);  // the tests' client frames stay under 126 bytes
    co_await asio::async_read(socket, asio::buffer(mask), kUse);
    co_await asio::async_read(socket, asio::buffer(payload), kUse);
    for (std::size_t index = 0; index < payload.size(); ++index) {
        // XOR with the same key byte undoes the mask. The key repeats every four bytes, so byte 5
        // uses mask[1].
        payload[index] ^= mask[index % 4];
    }
    co_return ClientFrame{head[0], payload};
}

// Runs client and server coroutines to their end; a failed expectation inside either is reported
// by GoogleTest, an exception fails the test.
void run(asio::io_context& context, asio::awaitable<void> client, asio::awaitable<void> server) {
    auto rethrow = [](const std::exception_ptr& thrown) {
        if (thrown)
            std::rethrow_exception(thrown);
    };
    // Both coroutines start inside context.run(), on this one thread, so tests can share plain
    // variables between them without locks. The callers build them from temporary lambdas whose
    // closures live until the call to this function ends, so the context has to be run to
    // completion here. A coroutine that waits forever would hang the test.
    asio::co_spawn(context, std::move(server), rethrow);
    asio::co_spawn(context, std::move(client), rethrow);
    context.run();
}

Bytes payload_of(const Message& message) {
    return Bytes(message.payload.begin(), message.payload.end());
}

// Waits until the receiver has something and takes it; a wait may end without a message once it
// has done its share of work.
asio::awaitable<Result<std::optional<Message>>> receive(Connection& connection) {
    while (!connection.ready()) {
        co_await connection.wait_ready();
    }
    // The result has three outcomes: an error, a message, or an empty optional once the stream has
    // ended.
    co_return connection.take();
}

// The server sends a close with 1000, the client hands it out as a message and echoes it, and from
// then on the receiver reports the end and the sender refuses.
TEST(ws_connection_test, after_the_close_the_end_stays_and_nothing_more_is_sent) {
    asio::io_context context;
    ScriptedServer server(context);
    run(
        context,
        [&]() -> asio::awaitable<void> {
            auto connection = co_await server.connect_client();
            auto close = co_await receive(connection);
            EXPECT_EQ((*close)->kind, MessageKind::close);
            EXPECT_EQ(payload_of(**close), (Bytes{0x03, 0xE8}));
            // Asking twice shows that the end is a lasting state and not a one-time event.
            for (int repeat = 0; repeat < 2; ++repeat) {
                auto end = co_await receive(connection);
                EXPECT_TRUE(end.has_value() && !end->has_value());
            }
            // The refusal happens on the client's side. The server checks separately that no byte
            // of this text reached it.
            auto sent = co_await connection.send(MessageKind::text, bytes_of("late"));
            EXPECT_EQ(sent.error().render(),
                      "WebSocket protocol error: Sending after closing is not allowed: Sending "
                      "after closing is not allowed");
        }(),
        [&]() -> asio::awaitable<void> {
            auto socket = co_await server.accept();
            // 0x88 is FIN with the close opcode, and 0x03E8 is 1000.
            co_await asio::async_write(socket, asio::buffer(server_frame(0x88, "\x03\xE8")), kUse);
            const ClientFrame reply = co_await read_client_frame(socket);
            EXPECT_EQ(reply.first, 0x88);
            EXPECT_EQ(reply.payload, (Bytes{0x03, 0xE8}));
            // Closes the sending half alone, so the client sees the end of the stream while the
            // server can still read what the client might send.
            socket.shutdown(tcp::socket::shutdown_send);
            std::uint8_t rest[1];
            // The read ends with eof when the client's connection is destroyed at the end of its
            // coroutine. Had the late text been sent, this read would return a byte and no error.
            auto [error, size] = co_await socket.async_read_some(
                asio::buffer(rest), asio::experimental::as_tuple(kUse));
            EXPECT_EQ(error, asio::error::eof) << "the client sent more after its close reply";
        }());
}

// A wait that ends on the next turn of the event loop, used as the winner of a race. as_tuple
// turns a cancelled wait into a value, so losing a race would not throw.
asio::awaitable<void> right_away() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(0));
    co_await timer.async_wait(asio::experimental::as_tuple(kUse));
}

// Abandoning a wait must not lose data or break the receiver. The client first lets wait_ready()
// lose against a timer, then uses the same connection for a full exchange, with a ping in front of
// the message.
TEST(ws_connection_test, a_lost_race_leaves_the_message_for_the_next_receive) {
    asio::io_context context;
    ScriptedServer server(context);
    asio::steady_timer sent(context, asio::steady_timer::time_point::max());
    run(
        context,
        [&]() -> asio::awaitable<void> {
            auto connection = co_await server.connect_client();
            // Nothing has been sent yet: the other wait wins and the receive is abandoned.
            const auto first = co_await (connection.wait_ready() || right_away());
            // The index tells which side of the race ended first: 0 for wait_ready(), 1 for the
            // timer. The losing side is cancelled and has finished before the race returns.
            EXPECT_EQ(first.index(), 1U);
            EXPECT_FALSE(connection.ready());
            // Ask for the message (and a ping ahead of it), then wait again.
            EXPECT_TRUE((co_await connection.send(MessageKind::text, bytes_of("go"))).has_value());
            // The ping is answered within this wait and is not handed out, so the first message
            // taken is the text behind it.
            auto message = co_await receive(connection);
            EXPECT_EQ(payload_of(**message), bytes_of("after the ping"));
        }(),
        [&]() -> asio::awaitable<void> {
            auto socket = co_await server.accept();
            const ClientFrame go = co_await read_client_frame(socket);
            EXPECT_EQ(go.payload, bytes_of("go"));
            const Bytes frames = test::concat(
                {server_frame(0x89, "are you there"), server_frame(0x81, "after the ping")});
            // Both frames go out in one write, so the ping is ahead of the text in the client's
            // stream and has to be dealt with first.
            co_await asio::async_write(socket, asio::buffer(frames), kUse);
            const ClientFrame pong = co_await read_client_frame(socket);
            // 0x8A is FIN with the pong opcode, and a pong must repeat the ping's payload.
            EXPECT_EQ(pong.first, 0x8A);
            EXPECT_EQ(pong.payload, bytes_of("are you there"));
        }());
}

TEST(ws_connection_test, send_in_place_masks_the_callers_bytes_and_sends_one_frame) {
    asio::io_context context;
    ScriptedServer server(context);
    run(
        context,
        [&]() -> asio::awaitable<void> {
            auto connection = co_await server.connect_client();
            // The caller leaves room for the largest header in front of the payload, so the header
            // can be written there without moving or copying the payload. This 13-byte payload
            // needs just 6 bytes of it: two of header and four of mask key.
            Bytes frame(kMaxClientFrameHeader, 0xEE);
            const Bytes payload = bytes_of("\x07serial bytes");
            frame.insert(frame.end(), payload.begin(), payload.end());
            const Result<bool> sent_whole = connection.start_binary_in_place(frame);
            EXPECT_TRUE(sent_whole.has_value());
            // True means the whole frame went out at once. False means part of it is still to be
            // sent, and finish_send() has to be awaited.
            if (sent_whole && !*sent_whole) {
                EXPECT_TRUE((co_await connection.finish_send()).has_value());
            }
            // Masking overwrites the payload in the caller's buffer, so a caller cannot use those
            // bytes again as plain data.
            EXPECT_NE(Bytes(frame.begin() + kMaxClientFrameHeader, frame.end()), payload);
        }(),
        [&]() -> asio::awaitable<void> {
            auto socket = co_await server.accept();
            const ClientFrame frame = co_await read_client_frame(socket);
            // 0x82 is FIN with the binary opcode, so the payload arrived as a single unfragmented
            // frame.
            EXPECT_EQ(frame.first, 0x82);
            EXPECT_EQ(frame.payload, bytes_of("\x07serial bytes"));
        }());
}

TEST(read_buffer_test, unread_bytes_survive_compaction_growth_and_shrinking) {
    ReadBuffer buffer;
    // Acts as a socket read would: takes the free space, writes into its front, then commits what
    // was written. The values count up from first and wrap at 256, so misplaced bytes show up.
    auto fill = [&](std::size_t size, std::uint8_t first) {
        auto space = buffer.space();
        ASSERT_GE(space.size(), size);
        for (std::size_t index = 0; index < size; ++index) {
            space[index] = static_cast<std::uint8_t>(first + index);
        }
        buffer.commit(size);
    };
    // Fill most of the buffer and use most of it: the rest moves to the front for the next read.
    fill(ReadBuffer::kReadChunk - 3, 0);
    // With kReadChunk - 3 bytes written and kReadChunk - 10 consumed, 7 remain unread near the end
    // of the buffer.
    buffer.consume(ReadBuffer::kReadChunk - 10);
    // Copied out, because space() may move the unread bytes or replace the storage under the span.
    const Bytes tail(buffer.unread().begin(), buffer.unread().end());
    ASSERT_EQ(tail.size(), 7U);
    EXPECT_GE(buffer.space().size(), ReadBuffer::kReadChunk);
    EXPECT_EQ(Bytes(buffer.unread().begin(), buffer.unread().end()), tail);

    // A frame bigger than the buffer: room for all of it, the bytes so far kept.
    const std::size_t frame_size = 3 * 1024 * 1024;
    // The argument is the size of the whole frame, including bytes already held: 3145728 minus the
    // 7 unread leaves 3145721 still to be read.
    EXPECT_GE(buffer.space(frame_size).size(), frame_size - tail.size());
    EXPECT_EQ(Bytes(buffer.unread().begin(), buffer.unread().end()), tail);

    // Once empty, the big buffer is given back; a read still has its chunk of room.
    buffer.consume(tail.size());
    // The exact size matters: a buffer that had kept its 3 MiB would offer more than one chunk
    // here.
    EXPECT_EQ(buffer.space().size(), ReadBuffer::kReadChunk);
}

// A host that floods the client with control frames must not keep one poll() busy without limit.
// The server writes the flood in one go, and the client counts how many polls it takes to reach
// the message behind it.
TEST(ws_connection_test, one_look_answers_a_bounded_number_of_pings_and_pongs) {
    asio::io_context context;
    ScriptedServer server(context);
    // This timer does not expire by itself. Cancelling it wakes the client.
    asio::steady_timer flooded(context, asio::steady_timer::time_point::max());
    bool written = false;
    run(
        context,
        [&]() -> asio::awaitable<void> {
            auto connection = co_await server.connect_client();
            // The flag covers the case where the server finishes writing before the client waits:
            // a cancel with nobody waiting is lost, but the flag stays set.
            while (!written) {
                co_await flooded.async_wait(asio::experimental::as_tuple(kUse));
            }
            // 100 pings and 100 pongs, then a message: 64 control frames per look.
            int looks = 0;
            while (!connection.ready()) {
                co_await connection.poll();
                ++looks;
            }
            // 200 control frames at 64 a look: three looks handle 192, and the fourth handles the
            // last 8 and reaches the message.
            EXPECT_EQ(looks, 4);
            // The server still holds its socket open to read the pongs, so just the message has
            // arrived and not the end.
            EXPECT_FALSE(connection.end_arrived());
            auto message = connection.take();
            EXPECT_EQ(payload_of(**message), bytes_of("behind the flood"));
        }(),
        [&]() -> asio::awaitable<void> {
            auto socket = co_await server.accept();
            Bytes frames;
            for (int i = 0; i < 100; ++i) {
                frames = test::concat({frames, server_frame(0x89, "p"), server_frame(0x8A, "q")});
            }
            frames = test::concat({frames, server_frame(0x82, "behind the flood")});
            co_await asio::async_write(socket, asio::buffer(frames), kUse);
            // A few hundred bytes on loopback: all of them have arrived.
            written = true;
            flooded.cancel();
            // The pings get one answer each. The 100 pongs from the server need no reply.
            for (int i = 0; i < 100; ++i) {
                const ClientFrame pong = co_await read_client_frame(socket);
                EXPECT_EQ(pong.first, 0x8A);
            }
        }());
}

// Like right_away(), but with a real delay, so that the other coroutine can reach its wait first.
asio::awaitable<void> after(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::experimental::as_tuple(kUse));
}

// The pump's wait for the host, once a poll found nothing: arrival() ends when the host's bytes
// or its end arrive, reading nothing (the poll after it finds them), and abandon() ends it too.
TEST(ws_connection_test, arrival_ends_for_the_hosts_bytes_its_end_or_abandon) {
    enum class Then { host_sends_a_frame, host_ends_its_stream, client_abandons };
    struct Row {
        const char* what;
        Then then;
        asio::error_code arrival;
        // The end of the stream counts as ready too, because the receiver then has something to
        // report.
        bool ready_after_poll;
    };
    const Row rows[] = {
        {"a frame", Then::host_sends_a_frame, {}, true},
        {"the end of the stream", Then::host_ends_its_stream, {}, true},
        {"abandoned", Then::client_abandons, asio::error::operation_aborted, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        asio::io_context context;
        ScriptedServer server(context);
        // Bounds the wait: if arrival() does not end, the race goes to this timer and the test
        // fails instead of hanging.
        asio::steady_timer limit(context, std::chrono::seconds(10));
        run(
            context,
            [&]() -> asio::awaitable<void> {
                auto connection = co_await server.connect_client();
                // The server stays silent for its first 50 ms, so this poll finds nothing and the
                // wait below starts from an idle connection.
                co_await connection.poll();
                EXPECT_FALSE(connection.ready());
                if (row.then == Then::client_abandons) {
                    // This coroutine will be suspended in arrival(), so abandon() has to come from
                    // another one. The lambda is passed uncalled, which makes co_spawn keep the
                    // closure alive while its coroutine runs.
                    asio::co_spawn(
                        context,
                        [&]() -> asio::awaitable<void> {
                            co_await after(std::chrono::milliseconds(50));
                            connection.abandon();
                        },
                        asio::detached);
                }
                const auto first =
                    co_await (connection.arrival()(asio::experimental::as_tuple(kUse)) ||
                              limit.async_wait(asio::experimental::as_tuple(kUse)));
                EXPECT_EQ(first.index(), 0U) << "arrival() did not end";
                if (first.index() == 0) {
                    // The outer get picks arrival()'s side of the race, the inner one the error
                    // code that as_tuple put in its result. For the abandoned row this is
                    // operation_aborted, which would otherwise be thrown.
                    EXPECT_EQ(std::get<0>(std::get<0>(first)), row.arrival);
                }
                // arrival() reads nothing, so it takes a poll to make the connection ready. After
                // abandon() there is nothing to fetch.
                if (row.then != Then::client_abandons) {
                    co_await connection.poll();
                }
                EXPECT_EQ(connection.ready(), row.ready_after_poll);
            }(),
            [&]() -> asio::awaitable<void> {
                auto socket = co_await server.accept();
                co_await after(std::chrono::milliseconds(50));
                if (row.then == Then::host_sends_a_frame) {
                    co_await asio::async_write(socket, asio::buffer(server_frame(0x81, "hi")),
                                               kUse);
                } else if (row.then == Then::host_ends_its_stream) {
                    // A half close: the client sees the end, but the loop below can still notice
                    // when the client leaves.
                    socket.shutdown(tcp::socket::shutdown_send);
                }
                // Open until the client has gone.
                std::uint8_t rest[64];
                // Closing the socket earlier would itself be an arrival and could end the wait in
                // the abandoned row. Bytes that come in are dropped, and the loop ends on an
                // error, such as eof.
                for (;;) {
                    auto [error, size] = co_await socket.async_read_some(
                        asio::buffer(rest), asio::experimental::as_tuple(kUse));
                    if (error) {
                        break;
                    }
                }
            }());
    }
}

}  // namespace
}  // namespace korvex::ws
