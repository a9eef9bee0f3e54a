// Address lookup and the TCP connection under the WebSocket client.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "net/tcp_dial.hpp"

namespace korvex::net {
namespace {

using asio::ip::tcp;

template <typename T>
T run(asio::io_context& context, asio::awaitable<T> task) {
    std::optional<T> result;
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

int option(tcp::socket& socket, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
}

TEST(net_tcp_dial_test, literal_addresses_are_used_as_they_are) {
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

TEST(net_tcp_dial_test, names_go_through_the_resolver) {
    asio::io_context context;
    auto addresses = run(context, look_up("localhost", 4000));
    ASSERT_TRUE(addresses.has_value());
    ASSERT_FALSE(addresses->empty());
    for (const auto& address : *addresses) {
        EXPECT_TRUE(address.address().is_loopback());
        EXPECT_EQ(address.port(), 4000);
    }

    asio::io_context failing;
    auto unknown = run(failing, look_up("no-such-host.invalid", 80));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(
        unknown.error().message.starts_with("IO error: failed to lookup address information: "));
}

TEST(net_tcp_dial_test, tries_each_address_and_sets_up_the_socket_for_a_relay) {
    asio::io_context context;
    tcp::acceptor listening(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::endpoint refusing;
    {
        tcp::acceptor closed(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        refusing = closed.local_endpoint();
    }
    auto socket = run(context, dial({refusing, listening.local_endpoint()}));
    ASSERT_TRUE(socket.has_value()) << socket.error().render();
    EXPECT_EQ(socket->remote_endpoint(), listening.local_endpoint());
    EXPECT_NE(option(*socket, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(*socket, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(*socket, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(*socket, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(*socket, IPPROTO_TCP, TCP_KEEPCNT), 5);
    // None: it would cut a slow host whose window stays nearly shut.
    EXPECT_EQ(option(*socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
}

TEST(net_tcp_dial_test, when_every_address_fails_the_last_error_is_reported) {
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

// A listener whose backlog is full: it holds one connection it never accepts, and the kernel drops
// every further SYN to it, as a network that black-holes an address does.
class BlackHole {
  public:
    BlackHole(asio::io_context& context, const asio::ip::address& address)
        : listener_(context), filler_(context) {
        listener_.open(tcp::endpoint(address, 0).protocol());
        listener_.bind(tcp::endpoint(address, 0));
        listener_.listen(0);
        filler_.connect(listener_.local_endpoint());
    }
    tcp::endpoint address() const { return listener_.local_endpoint(); }

  private:
    tcp::acceptor listener_;
    tcp::socket filler_;
};

// Sockets of this process's network namespace still waiting for an answer to their SYN to `port`.
int connecting_to(std::uint16_t port) {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream rows(table);
        std::string row;
        std::getline(rows, row);  // the column names
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto remote_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
            count += remote_port == port && state == "02" ? 1 : 0;
        }
    }
    return count;
}

bool has_ipv6_loopback(asio::io_context& context) {
    asio::error_code error;
    tcp::acceptor probe(context);
    probe.open(tcp::v6(), error);
    if (!error) {
        probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), error);
    }
    return !error;
}

// dial() raced against a timer: nullopt when the timer came first. The old, one-after-another
// dialler waited the kernel's two minutes on an address that never answers.
std::optional<Result<tcp::socket>> dial_within(asio::io_context& context,
                                               const std::vector<tcp::endpoint>& addresses,
                                               std::chrono::milliseconds limit) {
    using asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(context, limit);
    auto expire = [&]() -> asio::awaitable<void> {
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
    auto outcome = run(context, dial(addresses) || expire());
    if (outcome.index() == 1) {
        return std::nullopt;
    }
    return std::move(std::get<0>(outcome));
}

constexpr std::chrono::seconds kGenerous{10};  // 40 times the delay between attempts

TEST(net_tcp_dial_test, a_silent_address_holds_up_the_next_only_briefly_and_is_dropped) {
    asio::io_context context;
    const BlackHole silent(context, asio::ip::address_v4::loopback());
    tcp::acceptor listening(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto socket = dial_within(context, {silent.address(), listening.local_endpoint()}, kGenerous);
    ASSERT_TRUE(socket.has_value()) << "still waiting for the silent address";
    ASSERT_TRUE(socket->has_value()) << socket->error().render();
    EXPECT_EQ((*socket)->remote_endpoint(), listening.local_endpoint());
    EXPECT_EQ(connecting_to(silent.address().port()), 0) << "the losing attempt is closed";
}

TEST(net_tcp_dial_test, the_families_take_turns) {
    asio::io_context context;
    if (!has_ipv6_loopback(context)) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // In the resolver's order the second IPv6 address would be next; the IPv4 one goes first.
    const BlackHole silent(context, asio::ip::address_v6::loopback());
    tcp::acceptor v6(context, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    tcp::acceptor v4(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto socket = dial_within(context, {silent.address(), v6.local_endpoint(), v4.local_endpoint()},
                              kGenerous);
    ASSERT_TRUE(socket.has_value()) << "still waiting for the silent address";
    ASSERT_TRUE(socket->has_value()) << socket->error().render();
    EXPECT_EQ((*socket)->remote_endpoint(), v4.local_endpoint());
}

TEST(net_tcp_dial_test, cancelled_it_ends_at_once_and_closes_its_attempts) {
    asio::io_context context;
    const BlackHole silent(context, asio::ip::address_v4::loopback());
    auto socket =
        dial_within(context, {silent.address(), silent.address()}, std::chrono::milliseconds(20));
    EXPECT_FALSE(socket.has_value());
    EXPECT_EQ(connecting_to(silent.address().port()), 0);
}

}  // namespace
}  // namespace korvex::net
