#include "ws/lingering_close.hpp"

#include <linux/sockios.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/sys.hpp"
#include "ws/await_tuple.hpp"
#include "ws/linger.hpp"

namespace korvex::ws {
namespace {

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
          look_timer(connection.transport().socket().get_executor()) {}

    // A newer linger has begun: this one lets go at once.
    void end() {
        replaced = true;
        look_timer.cancel();
    }

    Connection connection;
    std::vector<std::uint8_t> close_payload;
    asio::steady_timer look_timer;
    bool heard = false;        // the host sent something since the last look
    bool host_closed = false;  // the host closed, its stream ended or the connection failed
    bool replaced = false;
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

asio::awaitable<bool> cancelled_here() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Sends the close frame, then reads and drops the host's messages until it closes. Returns when
// there is nothing more to wait for, or when cancelled; never throws.
asio::awaitable<void> close_and_listen(Lingering& lingering) {
    try {
        Connection& connection = lingering.connection;
        // Awaited into a variable of its own: g++ 12 miscompiles the value of a co_await inside
        // a larger expression.
        const Result<void> sent =
            co_await connection.send(MessageKind::close, lingering.close_payload);
        if (!sent) {
            lingering.host_closed = true;
            co_return;
        }
        for (;;) {
            co_await connection.wait_ready();
            if (co_await cancelled_here()) {
                co_return;
            }
            lingering.heard = true;
            if (connection.end_arrived()) {
                lingering.host_closed = true;
                co_return;
            }
            if (connection.ready()) {
                connection.take();  // dropped: the session is over
            }
        }
    } catch (const std::exception&) {
        // Whatever stopped it (memory, most likely), the connection is let go now.
        lingering.host_closed = true;
    }
}

std::optional<std::size_t> unacknowledged(asio::ip::tcp::socket& socket) {
    int queued = 0;
    const sys::Outcome asked = sys::real().ioctl(socket.native_handle(), SIOCOUTQ, &queued);
    if (!asked || queued < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(queued);
}

// Looks at the socket every kLookEvery until LingerWatch lets it go, or until a newer linger
// ends this one; then stops whatever is still under way on the socket. Returns quietly when
// cancelled; never throws.
asio::awaitable<void> watch(Lingering& lingering) {
    const auto start = std::chrono::steady_clock::now();
    LingerWatch watch;
    try {
        // A look that was already due when the host's side ended must not start another.
        while (!co_await cancelled_here()) {
            lingering.look_timer.expires_after(kLookEvery);
            auto [error] = co_await lingering.look_timer.async_wait(kAwaitTuple);
            // Cancelled: a newer linger began, or the host's side ended first.
            if (lingering.replaced || error) {
                break;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            const std::optional<LingerEnd> end = watch.look(
                {.elapsed = elapsed,
                 .unacknowledged = unacknowledged(lingering.connection.transport().socket()),
                 .heard = std::exchange(lingering.heard, false),
                 .host_closed = lingering.host_closed});
            if (end) {
                break;
            }
        }
    } catch (const std::exception&) {
        // Let go now, as at the bound.
    }
    // The close frame's write finishes whole whatever its coroutine is told; stopping the
    // socket's operations is what ends it.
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
    try {
        // Neither side fails: whichever ends first wins, and the other is cancelled.
        co_await (close_and_listen(*lingering) || watch(*lingering));
    } catch (const std::exception&) {
        // Let go now, as at the bound.
    }
    drain(lingering->connection.transport().socket());
    // The socket closes with the last reference to `lingering`, at the end of this task.
}

}  // namespace

void close_lingering(Connection connection, std::span<const std::uint8_t> close_payload) {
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

}  // namespace korvex::ws
