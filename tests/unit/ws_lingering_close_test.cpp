// A lingering close against a loopback peer that the test plays by hand, on one event loop.

#include "ws/lingering_close.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "ws/close.hpp"
#include "ws_test_frames.hpp"

namespace korvex::ws {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;
using test::Bytes;

constexpr std::size_t kUnread = 256 * 1024;

// The client's side as the agent holds it, and the peer's plain socket. The peer's receive
// buffer is small and the client's send buffer large, so that what the peer does not read stays
// unacknowledged in the client's socket and the linger goes on.
struct Pair {
    std::optional<Connection> connection;
    tcp::socket peer;
    int client_fd;
};

Pair connect_pair(asio::io_context& context) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.set_option(tcp::socket::receive_buffer_size(4096));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::socket::send_buffer_size(1 << 20));
    tcp::socket peer = acceptor.accept();
    const int client_fd = client.native_handle();
    return Pair{Connection(net::Transport(std::move(client))), std::move(peer), client_fd};
}

// Sends one binary message of kUnread bytes that the peer does not read yet.
void send_unread(asio::io_context& context, Connection& connection) {
    bool done = false;
    bool sent = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            sent =
                (co_await connection.send(MessageKind::binary, Bytes(kUnread, 0x5A))).has_value();
            done = true;
        },
        [](const std::exception_ptr& thrown) {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        });
    while (!done && context.run_one_for(milliseconds(2000)) > 0) {
    }
    context.restart();
    ASSERT_TRUE(sent);
}

void linger_for_a_while(asio::io_context& context) {
    context.run_for(milliseconds(400));
    context.restart();
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// One frame from the client, read by the peer while nothing else runs: (opcode, payload).
std::pair<int, Bytes> read_client_frame(tcp::socket& peer) {
    std::uint8_t head[2];
    asio::read(peer, asio::buffer(head));
    std::uint64_t length = head[1] & 0x7F;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended > 0) {
        std::uint8_t bytes[8];
        asio::read(peer, asio::buffer(bytes, extended));
        length = 0;
        for (std::size_t index = 0; index < extended; ++index) {
            length = length << 8 | bytes[index];
        }
    }
    std::uint8_t mask[4];
    asio::read(peer, asio::buffer(mask));
    Bytes payload(length);
    asio::read(peer, asio::buffer(payload));
    for (std::size_t index = 0; index < payload.size(); ++index) {
        payload[index] ^= mask[index % 4];
    }
    return {head[0] & 0x0F, payload};
}

// What the peer finds once it reads: the message, then the close with its reason.
void expect_message_then_close(tcp::socket& peer, const std::string& reason,
                               std::size_t message_size = kUnread) {
    const auto message = read_client_frame(peer);
    EXPECT_EQ(message.first, 0x2);
    EXPECT_EQ(message.second, Bytes(message_size, 0x5A));
    const auto close = read_client_frame(peer);
    EXPECT_EQ(close.first, 0x8);
    EXPECT_EQ(close.second, test::concat({Bytes{0x03, 0xE9}, test::bytes_of(reason)}));
}

// The client has let go: the peer's next read finds the end of TCP, nothing more.
void expect_end(tcp::socket& peer) {
    std::uint8_t more[1];
    asio::error_code error;
    peer.read_some(asio::buffer(more), error);
    EXPECT_EQ(error, asio::error::eof) << "nothing follows the close";
}

TEST(lingering_close_test, a_new_linger_ends_the_one_before_and_each_delivers_everything) {
    asio::io_context context;
    Pair first = connect_pair(context);
    Pair second = connect_pair(context);
    send_unread(context, *first.connection);
    close_lingering(std::move(*first.connection), close_payload(kGoingAway, "first").payload());
    linger_for_a_while(context);
    EXPECT_TRUE(is_open(first.client_fd)) << "the peer has not read: the first lingers";

    send_unread(context, *second.connection);
    close_lingering(std::move(*second.connection), close_payload(kGoingAway, "second").payload());
    linger_for_a_while(context);
    ASSERT_FALSE(is_open(first.client_fd)) << "at most one lingers";
    EXPECT_TRUE(is_open(second.client_fd));

    // Let go, the first still reaches its peer whole: the kernel sends what was queued.
    expect_message_then_close(first.peer, "first");
    expect_end(first.peer);
    // The second is let go once its peer has read, and so acknowledged, everything.
    expect_message_then_close(second.peer, "second");
    linger_for_a_while(context);
    EXPECT_FALSE(is_open(second.client_fd));
    expect_end(second.peer);
}

TEST(lingering_close_test, the_hosts_close_ends_the_linger_at_once) {
    asio::io_context context;
    Pair pair = connect_pair(context);
    send_unread(context, *pair.connection);
    close_lingering(std::move(*pair.connection), close_payload(kGoingAway, "bye").payload());
    linger_for_a_while(context);
    ASSERT_TRUE(is_open(pair.client_fd));
    // A poll, then the host's close: read and dropped, and the close ends it, all unacknowledged.
    const Bytes frames = test::concat({test::server_frame(0x82, std::string_view("\x00?", 2)),
                                       test::server_frame(0x88, "\x03\xE9")});
    asio::write(pair.peer, asio::buffer(frames));
    linger_for_a_while(context);
    ASSERT_FALSE(is_open(pair.client_fd));
    expect_message_then_close(pair.peer, "bye");
    expect_end(pair.peer);
}

// A session that ends while its frame waits for the host leaves the frame paused; the linger
// writes the rest of it before the close frame, and nothing of either is lost or cut.
TEST(lingering_close_test, a_frame_left_under_way_goes_out_whole_before_the_close) {
    constexpr std::size_t kLarge = 8 * 1024 * 1024;  // more than both sockets hold
    asio::io_context context;
    Pair pair = connect_pair(context);
    asio::cancellation_signal pause;
    std::optional<Result<void>> sent;
    const Bytes large(kLarge, 0x5A);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            sent = co_await pair.connection->send(MessageKind::binary, large);
        },
        asio::bind_cancellation_slot(pause.slot(), [](const std::exception_ptr& thrown) {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        }));
    linger_for_a_while(context);
    ASSERT_FALSE(sent) << "the peer reads nothing: the frame waits";
    pause.emit(asio::cancellation_type::terminal);
    linger_for_a_while(context);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent) << "paused, not sent";
    ASSERT_TRUE(pair.connection->sending()) << "the frame is still under way";

    close_lingering(std::move(*pair.connection), close_payload(kGoingAway, "gone").payload());
    // The peer reads at last, while the client's loop runs on its own thread.
    std::thread loop([&] { context.run_for(milliseconds(10'000)); });
    expect_message_then_close(pair.peer, "gone", kLarge);
    expect_end(pair.peer);
    loop.join();
    EXPECT_FALSE(is_open(pair.client_fd));
}

// A process that stops gives a linger a few seconds, not the whole bound: finish_lingering()
// returns once the connection is let go, and what was queued still reaches the peer.
TEST(lingering_close_test, finishing_cuts_a_linger_short_and_waits_for_it) {
    asio::io_context context;
    Pair pair = connect_pair(context);
    send_unread(context, *pair.connection);
    close_lingering(std::move(*pair.connection), close_payload(kGoingAway, "bye").payload());
    bool finished = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await finish_lingering(milliseconds(300));
            finished = true;
        },
        [](const std::exception_ptr& thrown) {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        });
    context.run_for(milliseconds(1500));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(is_open(pair.client_fd)) << "let go well before the stillness bound";
    expect_message_then_close(pair.peer, "bye");
    expect_end(pair.peer);
}

}  // namespace
}  // namespace korvex::ws
