#include "net/tcp_dial.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "net/await_tuple.hpp"
#include "net/happy_eyeballs.hpp"
#include "ws/url.hpp"
#include "ws/ws_error.hpp"

namespace korvex::net {
namespace {

using asio::ip::tcp;

// A TCP-level integer option (asio names only a few of them).
template <int Name>
class TcpOption {
  public:
    explicit TcpOption(int value) : value_(value) {}
    template <typename Protocol>
    int level(const Protocol&) const {
        return IPPROTO_TCP;
    }
    template <typename Protocol>
    int name(const Protocol&) const {
        return Name;
    }
    template <typename Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof(value_);
    }

  private:
    int value_;
};

// A dead host must not hold a quiet session forever: keep-alive probes after 60 s of silence,
// every 10 s, 5 of them. No user timeout (TCP_USER_TIMEOUT): the kernel counts it through the
// probes of a receive window a slow host keeps nearly shut, and cut such a host after 120 s
// while it still took our bytes; whether a host that has our bytes is alive is the keep-alive's
// to judge, by its progress. No delay: the agent relays small frames as they come and every frame
// is one write anyway.
std::error_code set_relay_options(tcp::socket& socket) {
    asio::error_code error;
    socket.set_option(tcp::no_delay(true), error);
    if (!error)
        socket.set_option(asio::socket_base::keep_alive(true), error);
    if (!error)
        socket.set_option(TcpOption<TCP_KEEPIDLE>(60), error);
    if (!error)
        socket.set_option(TcpOption<TCP_KEEPINTVL>(10), error);
    if (!error)
        socket.set_option(TcpOption<TCP_KEEPCNT>(5), error);
    return error;
}

Error os_failure(const asio::error_code& error) {
    return ws::io_error(error.value());
}

std::optional<asio::ip::address> literal_address(const std::string& host) {
    asio::error_code error;
    // Only an IPv6 literal is written in brackets, and inside them only one may stand.
    if (const std::string_view inside = ws::without_brackets(host); inside.size() != host.size()) {
        const auto v6 = asio::ip::make_address_v6(std::string(inside), error);
        if (!error) {
            return v6;
        }
        return std::nullopt;
    }
    const auto v4 = asio::ip::make_address_v4(host, error);
    if (!error) {
        return v4;
    }
    return std::nullopt;
}

Result<std::vector<tcp::endpoint>> resolve_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status == EAI_SYSTEM) {
        return std::unexpected(ws::io_error(errno));
    }
    if (status != 0) {
        return std::unexpected(ws::io_error(std::string("failed to lookup address information: ") +
                                            gai_strerror(status)));
    }
    std::vector<tcp::endpoint> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
            continue;
        }
        tcp::endpoint address;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        address.port(port);
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// One lookup in flight. Shared with its thread, which may outlive the attempt that started it
// (the set-up deadline does not wait for the resolver); the work guard keeps the event loop
// alive until the answer has been handed back to it.
struct PendingLookup {
    explicit PendingLookup(const asio::any_io_executor& executor)
        : answered(executor, asio::steady_timer::time_point::max()),
          work(asio::make_work_guard(executor)) {}

    asio::steady_timer answered;  // cancelled, on the event loop, when the answer is in
    std::optional<Result<std::vector<tcp::endpoint>>> answer;
    asio::executor_work_guard<asio::any_io_executor> work;
};

// The connection attempts of one dial, shared with their completion handlers, which may run
// after the dial has returned (a loser's, once its socket is closed).
struct Attempts {
    Attempts(const asio::any_io_executor& executor, std::size_t count)
        : woken(executor, asio::steady_timer::time_point::max()) {
        sockets.reserve(count);  // a socket being connected must not move
    }

    std::vector<tcp::socket> sockets;                               // by attempt number
    std::deque<std::pair<std::size_t, asio::error_code>> finished;  // not yet looked at
    asio::steady_timer woken;  // cancelled, on the event loop, when an attempt finishes
};

void start_attempt(const std::shared_ptr<Attempts>& attempts, const tcp::endpoint& address) {
    const std::size_t number = attempts->sockets.size();
    auto& socket = attempts->sockets.emplace_back(attempts->woken.get_executor());
    asio::error_code error;
    socket.open(address.protocol(), error);
    if (error) {
        attempts->finished.emplace_back(number, error);
        return;
    }
    socket.async_connect(address, [attempts, number](const asio::error_code& outcome) {
        attempts->finished.emplace_back(number, outcome);
        attempts->woken.cancel();
    });
}

void close_all(Attempts& attempts) {
    for (auto& socket : attempts.sockets) {
        asio::error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> look_up(std::string host, std::uint16_t port) {
    if (const auto literal = literal_address(host)) {
        co_return std::vector<tcp::endpoint>{tcp::endpoint(*literal, port)};
    }
    auto pending = std::make_shared<PendingLookup>(co_await asio::this_coro::executor);
    std::optional<Error> not_started;
    try {
        std::thread([pending, host, port]() mutable {
            auto answer = resolve_blocking(host, port);
            auto executor = pending->answered.get_executor();
            asio::post(executor,
                       [pending = std::move(pending), answer = std::move(answer)]() mutable {
                           pending->answer = std::move(answer);
                           pending->answered.cancel();
                       });
        }).detach();
    } catch (const std::system_error& failure) {
        // Out of threads or memory: a session error like any other, retried after the back-off.
        not_started = ws::io_error("cannot start the lookup thread", failure.code().value());
    }
    if (not_started) {
        co_return std::unexpected(*not_started);
    }
    while (!pending->answer) {
        [[maybe_unused]] auto [woken] = co_await pending->answered.async_wait(kAwaitTuple);
        if (!pending->answer) {
            // Abandoned before the resolver answered: the attempt is over anyway.
            co_return std::unexpected(ws::io_error(ECANCELED));
        }
    }
    auto addresses = std::move(*pending->answer);
    if (addresses && addresses->empty()) {
        co_return std::unexpected(
            ws::io_error(std::string_view("could not resolve to any address")));
    }
    co_return addresses;
}

asio::awaitable<Result<tcp::socket>> dial(const std::vector<tcp::endpoint>& addresses) {
    std::vector<int> families;
    families.reserve(addresses.size());
    for (const auto& address : addresses) {
        families.push_back(address.protocol().family());
    }
    const auto order = interleave_families(families);
    auto attempts =
        std::make_shared<Attempts>(co_await asio::this_coro::executor, addresses.size());
    AttemptPacing pacing(addresses.size(), kAttemptDelay);
    Error last_failure = ws::io_error(std::string_view("could not resolve to any address"));
    // Look at the attempts that have finished, start the ones that are due, then sleep until
    // one finishes or the next falls due.
    for (;;) {
        while (!attempts->finished.empty()) {
            auto [number, error] = attempts->finished.front();
            attempts->finished.pop_front();
            auto& socket = attempts->sockets[number];
            if (!error) {
                error = set_relay_options(socket);
            }
            if (!error) {
                tcp::socket winner = std::move(socket);
                close_all(*attempts);
                co_return winner;
            }
            asio::error_code ignored;
            socket.close(ignored);
            last_failure = os_failure(error);
            pacing.failed();
        }
        if (pacing.exhausted()) {
            co_return std::unexpected(last_failure);
        }
        while (const auto next = pacing.start_due(AttemptPacing::Clock::now())) {
            start_attempt(attempts, addresses[order[*next]]);
        }
        if (!attempts->finished.empty()) {
            continue;
        }
        attempts->woken.expires_at(
            pacing.next_start().value_or(AttemptPacing::Clock::time_point::max()));
        [[maybe_unused]] auto [woken] = co_await attempts->woken.async_wait(kAwaitTuple);
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            close_all(*attempts);
            co_return std::unexpected(ws::io_error(ECANCELED));
        }
    }
}

}  // namespace korvex::net
