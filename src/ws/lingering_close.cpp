#include "ws/lingering_close.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/await_tuple.hpp"
#include "net/cancelled_here.hpp"
#include "ws/linger.hpp"

namespace korvex::ws {
namespace {

using Clock = std::chrono::steady_clock;

// How often the socket's send queue is looked at.
constexpr std::chrono::milliseconds kLookEvery{100};
// What the last look before letting go reads and drops at most: bytes left unread when the
// socket closes would make the kernel answer with a reset.
constexpr std::size_t kLastDrainLimit = 1024 * 1024;

// One connection the client has closed, from its close frame until it is let go.
struct Lingering {
    Lingering(Connection closed, std::span<const std::uint8_t> payload)
        : connection(std::move(closed)),
          close_payload(payload.begin(), payload.end()),
          look_timer(connection.transport().socket().get_executor()),
          let_go(connection.transport().socket().get_executor(), Clock::time_point::max()) {}

    // A newer linger has begun: this one lets go at once.
    void end() {
        replaced = true;
        look_timer.cancel();
    }

    Connection connection;
    std::vector<std::uint8_t> close_payload;
    asio::steady_timer look_timer;
    // Never expires: cancelled once the connection is let go, for finish_lingering().
    asio::steady_timer let_go;
    Clock::time_point start = Clock::now();
    // When a stopping process wants it let go at the latest.
    std::optional<Clock::time_point> cut_at;
    bool all_written = false;  // the frame left under way and the close frame are in the socket
    bool host_closed = false;  // the host closed, its stream ended or the connection failed
    bool replaced = false;
    bool gone = false;
};

// The linger under way on an io_context, if any: the one a new linger ends.
class CurrentLinger : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit CurrentLinger(asio::execution_context& context) : service(context) {}

    std::weak_ptr<Lingering> lingering;

  private:
    void shutdown() override {}
};

// Finishes the frame left under way, if any, and sends the close frame behind it. Returns once
// both are in the socket, when writing fails, or when cancelled; never throws.
asio::awaitable<void> write_the_rest(Lingering& lingering) {
    try {
        // Awaited into a variable of its own: g++ 12 miscompiles the value of a co_await inside
        // a larger expression.
        const Result<void> sent =
            co_await lingering.connection.send(MessageKind::close, lingering.close_payload);
        // Failed, or stopped by the watch letting go.
        lingering.all_written = sent.has_value();
        lingering.host_closed = !sent;
    } catch (const std::exception&) {
        // Whatever stopped it (memory, most likely), the connection is let go now.
        lingering.host_closed = true;
    }
}

// Reads and drops the host's messages until it closes, from the start: a host that keeps
// talking while our bytes wait behind what it has not read yet is alive, and bytes of its left
// unread would make closing the socket answer with a reset. Returns when there is nothing more
// to wait for, or when cancelled; never throws.
asio::awaitable<void> listen(Lingering& lingering) {
    try {
        Connection& connection = lingering.connection;
        for (;;) {
            co_await connection.wait_ready();
            if (co_await net::cancelled_here()) {
                co_return;
            }
            if (connection.end_arrived()) {
                lingering.host_closed = true;
                co_return;
            }
            if (connection.ready()) {
                connection.take();  // dropped: the session is over
            }
        }
    } catch (const std::exception&) {
        lingering.host_closed = true;
    }
}

// Looks at the socket every kLookEvery until LingerWatch lets it go, or until a newer linger
// ends this one; then stops whatever is still under way on the socket. Returns quietly when
// cancelled; never throws.
asio::awaitable<void> watch(Lingering& lingering) {
    LingerWatch watch;
    std::uint64_t heard_bytes = lingering.connection.bytes_received();
    try {
        // A look that was already due when the host's side ended must not start another.
        while (!co_await net::cancelled_here()) {
            lingering.look_timer.expires_after(kLookEvery);
            auto [error] = co_await lingering.look_timer.async_wait(kAwaitTuple);
            // Cancelled: a newer linger began, or the host's side ended first.
            if (lingering.replaced || error) {
                break;
            }
            const auto since_start = [&](Clock::time_point at) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(at - lingering.start);
            };
            if (lingering.cut_at) {
                watch.limit_to(since_start(*lingering.cut_at));
            }
            const std::uint64_t received = lingering.connection.bytes_received();
            const std::optional<LingerEnd> end =
                watch.look({.elapsed = since_start(Clock::now()),
                            .unacknowledged = lingering.connection.transport().unacknowledged(),
                            .heard = std::exchange(heard_bytes, received) != received,
                            .host_closed = lingering.host_closed,
                            .all_written = lingering.all_written});
            if (end) {
                break;
            }
        }
    } catch (const std::exception&) {
        // Let go now, as at the bound.
    }
    // Stopping the socket's operations ends whatever still waits on it.
    asio::error_code ignored;
    lingering.connection.transport().socket().cancel(ignored);
}

// Reads and drops what has arrived, so that closing the socket does not answer it with a reset.
void drain(asio::ip::tcp::socket& socket) {
    std::array<std::uint8_t, 16 * 1024> discarded{};
    for (std::size_t drained = 0; drained < kLastDrainLimit;) {
        const ssize_t received =
            ::recv(socket.native_handle(), discarded.data(), discarded.size(), MSG_DONTWAIT);
        if (received <= 0) {
            if (received < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        drained += static_cast<std::size_t>(received);
    }
}

asio::awaitable<void> linger(std::shared_ptr<Lingering> lingering) {
    using asio::experimental::awaitable_operators::operator||;
    using asio::experimental::awaitable_operators::operator&&;
    try {
        // The watch ends it: writing and listening end by themselves only when the host is done
        // or has failed, and then the watch's next look lets go.
        co_await ((write_the_rest(*lingering) && listen(*lingering)) || watch(*lingering));
    } catch (const std::exception&) {
        // Let go now, as at the bound.
    }
    drain(lingering->connection.transport().socket());
    lingering->gone = true;
    lingering->let_go.cancel();
    // The socket closes with the last reference to `lingering`, at the end of this task or of
    // the last finish_lingering() waiting for it.
}

}  // namespace

void close_lingering(Connection connection, std::span<const std::uint8_t> close_payload) {
    // Its own frames are the last: no pong may come between the frame under way and the close.
    connection.stop_replies();
    auto lingering = std::make_shared<Lingering>(std::move(connection), close_payload);
    auto executor = lingering->connection.transport().socket().get_executor();
    auto& current =
        asio::use_service<CurrentLinger>(asio::query(executor, asio::execution::context));
    if (const auto before = current.lingering.lock()) {
        before->end();
    }
    current.lingering = lingering;
    // Every step catches what it could throw; anything else is a fault that must not pass
    // unseen, so it ends the process as the main task's would.
    asio::co_spawn(executor, linger(std::move(lingering)), [](const std::exception_ptr& thrown) {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    });
}

asio::awaitable<void> finish_lingering(std::chrono::milliseconds within) {
    auto executor = co_await asio::this_coro::executor;
    auto& current =
        asio::use_service<CurrentLinger>(asio::query(executor, asio::execution::context));
    const std::shared_ptr<Lingering> lingering = current.lingering.lock();
    if (!lingering || lingering->gone) {
        co_return;
    }
    const Clock::time_point cut = Clock::now() + within;
    lingering->cut_at = lingering->cut_at ? std::min(*lingering->cut_at, cut) : cut;
    [[maybe_unused]] auto [cancelled] = co_await lingering->let_go.async_wait(kAwaitTuple);
}

}  // namespace korvex::ws
