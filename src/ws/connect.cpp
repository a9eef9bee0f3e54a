#include "ws/connect.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "net/await_tuple.hpp"
#include "net/proxy_tunnel.hpp"
#include "net/tcp_dial.hpp"
#include "net/tls_handshake.hpp"
#include "ws/handshake.hpp"
#include "ws/url.hpp"
#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {
using asio::experimental::awaitable_operators::operator||;

// Writes the request in one write and reads until the response head is complete; the bytes
// after the head stay in the buffer as the first frame bytes.
asio::awaitable<Result<void>> open_websocket(Connection& connection, const Url& url) {
    auto key = generate_key();
    if (!key) {
        co_return std::unexpected(key.error());
    }
    const std::string request = build_request(url, *key);
    asio::const_buffer unwritten = asio::buffer(request);
    if (const auto error =
            co_await connection.transport().write(unwritten, net::Transport::OnCancel::finish)) {
        co_return std::unexpected(net::transport_failure(error));
    }
    for (;;) {
        auto head = check_response_head(connection.buffer().unread(), *key);
        if (!head) {
            co_return std::unexpected(head.error());
        }
        if (*head) {
            connection.buffer().consume(**head);
            co_return Result<void>();
        }
        const asio::error_code error = co_await connection.read_more();
        if (error == asio::error::eof) {
            co_return std::unexpected(handshake_not_finished());
        }
        if (error) {
            co_return std::unexpected(net::transport_failure(error));
        }
    }
}

// The step of the set-up under way, named in the time-out's text.
enum class Stage { lookup, connect, proxy, tls, handshake };

// How far the set-up has come: the step, and whether the lookup and the TCP connection are those
// of a proxy, whose time-out is the proxy's error and not the host's.
struct Progress {
    Stage stage = Stage::lookup;
    bool via_proxy = false;
};

std::string_view name_of(Stage stage) {
    switch (stage) {
        case Stage::lookup:
            return "name lookup";
        case Stage::connect:
            return "TCP connect";
        case Stage::proxy:
            return "proxy CONNECT";
        case Stage::tls:
            return "TLS handshake";
        case Stage::handshake:
            return "WebSocket handshake";
    }
    return "set-up";
}

// "IO error: TCP connect timed out: Connection timed out (os error 110)"; the same with "proxy
// error: " for the lookup of a proxy or the TCP connection to it, as when the proxy refuses.
Error timed_out(const Progress& progress) {
    const std::string what = std::string(name_of(progress.stage)) + " timed out";
    const bool reaching_proxy = progress.stage == Stage::lookup || progress.stage == Stage::connect;
    if (progress.via_proxy && reaching_proxy) {
        return proxy_error(Error{what, {os_error_text(ETIMEDOUT)}});
    }
    return io_error(what, ETIMEDOUT);
}

asio::awaitable<Result<Connection>> set_up(std::string url_text, const net::ConnectOptions& options,
                                           Progress& progress) {
    auto url = parse_url(url_text);
    if (!url) {
        co_return std::unexpected(url.error());
    }
    // Through a proxy the TCP connection goes to the proxy, and a CONNECT makes it a tunnel to
    // the host, inside which TLS and the handshake run as on a direct connection.
    auto proxy = net::proxy_for(*url, options);
    if (!proxy) {
        co_return std::unexpected(proxy.error());
    }
    const auto reached = [&](const Error& error) {
        return *proxy ? net::proxy_unreachable(error) : error;
    };
    progress.via_proxy = proxy->has_value();
    auto addresses = co_await net::look_up(*proxy ? (*proxy)->host : url->host,
                                           *proxy ? (*proxy)->port : url->port);
    if (!addresses) {
        co_return std::unexpected(reached(addresses.error()));
    }
    progress.stage = Stage::connect;
    auto socket = co_await net::dial(*addresses);
    if (!socket) {
        co_return std::unexpected(reached(socket.error()));
    }
    if (*proxy) {
        progress.stage = Stage::proxy;
        if (auto tunnel = co_await net::open_tunnel(*socket, **proxy, *url); !tunnel) {
            co_return std::unexpected(tunnel.error());
        }
    }
    // The scheme is judged only once connected: a URL with a written port and a foreign scheme
    // still costs a TCP connection, closed again without a byte sent.
    std::optional<Connection> connection;
    if (url->scheme == Scheme::ws) {
        connection.emplace(net::Transport(std::move(*socket)));
    } else if (url->scheme == Scheme::wss) {
        progress.stage = Stage::tls;
        auto tls = co_await net::tls_handshake(std::move(*socket), url->host, options.tls);
        if (!tls) {
            co_return std::unexpected(tls.error());
        }
        connection.emplace(net::Transport(std::move(*tls)));
    } else {
        co_return std::unexpected(url_error("URL scheme not supported"));
    }
    progress.stage = Stage::handshake;
    if (auto opened = co_await open_websocket(*connection, *url); !opened) {
        co_return std::unexpected(opened.error());
    }
    co_return std::move(*connection);
}

// The set-up as an error value whatever happens inside it. The race below waits for the first
// success, and an exception is no success: it would stay unseen until the deadline and then pass
// for a time-out.
asio::awaitable<Result<Connection>> set_up_without_throwing(std::string url_text,
                                                            const net::ConnectOptions& options,
                                                            Progress& progress) {
    std::optional<Error> thrown;
    try {
        co_return co_await set_up(std::move(url_text), options, progress);
    } catch (const std::exception& failure) {
        thrown = Error{"connection set-up failed", {failure.what()}};
    }
    co_return std::unexpected(*thrown);
}

// Completes at the deadline, or earlier (and just as quietly) when cancelled.
asio::awaitable<void> expire(asio::steady_timer& deadline) {
    [[maybe_unused]] auto [error] = co_await deadline.async_wait(kAwaitTuple);
}

}  // namespace

asio::awaitable<Result<Connection>> connect(std::string_view url,
                                            const net::ConnectOptions& options) {
    std::string url_text(url);
    asio::steady_timer deadline(co_await asio::this_coro::executor, kSetUpLimit);
    Progress progress;
    // Neither side fails, so whichever ends first wins and the other is cancelled: the set-up
    // at the deadline, or the deadline once the set-up is done.
    auto outcome = co_await (set_up_without_throwing(std::move(url_text), options, progress) ||
                             expire(deadline));
    if (outcome.index() == 1) {
        co_return std::unexpected(timed_out(progress));
    }
    co_return std::move(std::get<0>(outcome));
}

}  // namespace korvex::ws
