// Address lookup and the TCP connection under the WebSocket client.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ws/tcp_dial.hpp"

namespace korvex::ws {
namespace {

using asio::ip::tcp;

// Drives one coroutine to its end on the context and returns its value. An exception from the task
// is rethrown in the completion handler, leaves through context.run() and fails the test. The
// context is stopped once run() returns, so each call needs a fresh context or one that has not
// run yet.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> task) {
    std::optional<T> result;
    // The coroutine reaches its captures through this closure, so keep must stay alive until
    // context.run() returns. Naming it here ensures that.
    auto keep = [&](asio::awaitable<T> inner) -> asio::awaitable<void> {
        result.emplace(co_await std::move(inner));
    };
    asio::co_spawn(context, keep(std::move(task)), [](const std::exception_ptr& thrown) {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    });
    context.run();
    return std::move(*result);
}

// Reads an int-sized option. The -1 shows up in the caller's check if getsockopt fails and writes
// nothing.
int option(tcp::socket& socket, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
}

TEST(ws_connection_dial_test, literal_addresses_are_used_as_they_are) {
    struct Case {
        std::string host;
        tcp::endpoint expected;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4000)},
        // a bracketed IPv6 literal, as the URL writes it
        {"[::1]", tcp::endpoint(asio::ip::make_address("::1"), 4000)},
    };
    for (const auto& [host, expected] : cases) {
        asio::io_context context;
        auto addresses = run(context, look_up(host, 4000));
        ASSERT_TRUE(addresses.has_value()) << host;
        EXPECT_EQ(*addresses, std::vector<tcp::endpoint>{expected}) << host;
    }
}

TEST(ws_connection_dial_test, names_go_through_the_resolver) {
    asio::io_context context;
    auto addresses = run(context, look_up("localhost", 4000));
    ASSERT_TRUE(addresses.has_value());
    ASSERT_FALSE(addresses->empty());
    for (const auto& address : *addresses) {
        EXPECT_TRUE(address.address().is_loopback());
        EXPECT_EQ(address.port(), 4000);
    }

    asio::io_context failing;
    // The .invalid top-level domain is reserved and has no hosts. Just the prefix of the message
    // is compared, since the resolver's wording may differ.
    auto unknown = run(failing, look_up("no-such-host.invalid", 80));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(
        unknown.error().message.starts_with("IO error: failed to lookup address information: "));
}

TEST(ws_connection_dial_test, tries_each_address_and_sets_up_the_socket_for_a_relay) {
    asio::io_context context;
    tcp::acceptor listening(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::endpoint refusing;
    {
        tcp::acceptor closed(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // The kernel picks a free port, and the acceptor closes at the end of this block, so
        // connecting there is refused. The listening acceptor already holds its own port, so the
        // two differ.
        refusing = closed.local_endpoint();
    }
    // No accept is needed: the kernel completes the connection from the listen backlog.
    auto socket = run(context, dial({refusing, listening.local_endpoint()}));
    ASSERT_TRUE(socket.has_value()) << socket.error().render();
    EXPECT_EQ(socket->remote_endpoint(), listening.local_endpoint());
    EXPECT_NE(option(*socket, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(*socket, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(*socket, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(*socket, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(*socket, IPPROTO_TCP, TCP_KEEPCNT), 5);
    // This option counts milliseconds, so it is 120 seconds, while the keepalive times above are
    // in seconds.
    EXPECT_EQ(option(*socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
}

TEST(ws_connection_dial_test, when_every_address_fails_the_last_error_is_reported) {
    asio::io_context context;
    tcp::endpoint refusing;
    {
        tcp::acceptor closed(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        refusing = closed.local_endpoint();
    }
    auto socket = run(context, dial({refusing, refusing}));
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().render(),
              "IO error: Connection refused (os error 111): Connection refused (os error 111)");
}

}  // namespace
}  // namespace korvex::ws
