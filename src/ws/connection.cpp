#include "ws/connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ws/await_tuple.hpp"
#include "ws/handshake.hpp"
#include "ws/hang_up_watch.hpp"
#include "ws/proxy_tunnel.hpp"
#include "ws/tcp_dial.hpp"
#include "ws/tls_handshake.hpp"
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
            co_await connection.transport().write(unwritten, Transport::OnCancel::finish)) {
        co_return std::unexpected(transport_failure(error));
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
            co_return std::unexpected(transport_failure(error));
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

asio::awaitable<Result<Connection>> set_up(std::string url_text, const ConnectOptions& options,
                                           Progress& progress) {
    auto url = parse_url(url_text);
    if (!url) {
        co_return std::unexpected(url.error());
    }
    // Through a proxy the TCP connection goes to the proxy, and a CONNECT makes it a tunnel to
    // the host, inside which TLS and the handshake run as on a direct connection.
    auto proxy = proxy_for(*url, options);
    if (!proxy) {
        co_return std::unexpected(proxy.error());
    }
    const auto reached = [&](const Error& error) {
        return *proxy ? proxy_unreachable(error) : error;
    };
    progress.via_proxy = proxy->has_value();
    auto addresses =
        co_await look_up(*proxy ? (*proxy)->host : url->host, *proxy ? (*proxy)->port : url->port);
    if (!addresses) {
        co_return std::unexpected(reached(addresses.error()));
    }
    progress.stage = Stage::connect;
    auto socket = co_await dial(*addresses);
    if (!socket) {
        co_return std::unexpected(reached(socket.error()));
    }
    if (*proxy) {
        progress.stage = Stage::proxy;
        if (auto tunnel = co_await open_tunnel(*socket, **proxy, *url); !tunnel) {
            co_return std::unexpected(tunnel.error());
        }
    }
    // The scheme is judged only once connected: a URL with a written port and a foreign scheme
    // still costs a TCP connection, closed again without a byte sent.
    std::optional<Connection> connection;
    if (url->scheme == Scheme::ws) {
        connection.emplace(Transport(std::move(*socket)));
    } else if (url->scheme == Scheme::wss) {
        progress.stage = Stage::tls;
        auto tls = co_await tls_handshake(std::move(*socket), url->host, options.tls);
        if (!tls) {
            co_return std::unexpected(tls.error());
        }
        connection.emplace(Transport(std::move(*tls)));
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
                                                            const ConnectOptions& options,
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

asio::awaitable<bool> cancelled_here() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<Result<Connection>> connect(std::string_view url, const ConnectOptions& options) {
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

asio::awaitable<Result<void>> Connection::send(MessageKind kind,
                                               std::span<const std::uint8_t> payload) {
    return send(opcode_of(kind), payload);
}

asio::awaitable<Result<void>> Connection::send_binary_in_place(
    std::span<std::uint8_t> frame_with_headroom) {
    return send_in_place(Opcode::binary, frame_with_headroom, Transport::OnCancel::pause);
}

Result<bool> Connection::start_binary_in_place(std::span<std::uint8_t> frame_with_headroom) {
    return start_send(Opcode::binary, frame_with_headroom);
}

asio::awaitable<Result<void>> Connection::ping() {
    return send(Opcode::ping, {});
}

void Connection::abandon() {
    write_failed_ = true;
    transport_.abandon();
    arrivals_.cancel();
}

asio::posix::stream_descriptor* Connection::arrivals_watch() {
    auto& socket = transport_.socket();
    return arrivals_.get(socket.get_executor(), socket.native_handle());
}

asio::awaitable<asio::error_code> Connection::read_more(std::size_t frame_size, Wait wait) {
    for (;;) {
        if (co_await cancelled_here()) {
            co_return asio::error::operation_aborted;
        }
        asio::error_code error;
        const std::size_t size = transport_.read_available(buffer_.space(frame_size), error);
        if (size > 0) {
            buffer_.commit(size);
            co_return asio::error_code();
        }
        if (error != asio::error::would_block || wait == Wait::never) {
            co_return error;
        }
        // Only now, with nothing left to read anywhere (the TLS engine included), is it right
        // to wait for the socket.
        error = co_await transport_.wait_for_input();
        if (error) {
            co_return error;
        }
    }
}

asio::awaitable<void> Connection::wait_ready() {
    return advance(Wait::for_bytes);
}

asio::awaitable<void> Connection::poll() {
    return advance(Wait::never);
}

asio::awaitable<void> Connection::advance(Wait wait) {
    // By default a cancelled coroutine throws at its next co_await, which could fall between
    // reading a ping and writing its pong. Every step here ends by itself instead.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        co_await read_round(wait);
    } catch (const std::bad_alloc&) {
        protocol_.fail(io_error(ENOMEM));
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
}

asio::awaitable<void> Connection::read_round(Wait wait) {
    protocol_.begin_round(buffer_);
    drained_ = false;
    for (;;) {
        const ClientProtocol::Next next = protocol_.next(buffer_, !sending_ && !replies_stopped_);
        if (next.action == ClientProtocol::Action::write) {
            // Awaited into a variable of its own: g++ 12 miscompiles the value of a co_await
            // inside a larger expression.
            const Result<void> written = co_await send_in_place(next.opcode, copied(next.payload),
                                                                Transport::OnCancel::finish);
            protocol_.written(written);
        } else if (next.action == ClientProtocol::Action::read) {
            const std::size_t unread_before = buffer_.unread().size();
            const asio::error_code error = co_await read_more(next.frame_size, wait);
            if (error == asio::error::operation_aborted || error == asio::error::would_block) {
                drained_ = error == asio::error::would_block;
                co_return;
            }
            if (error == asio::error::eof) {
                protocol_.end_of_stream();
            } else if (error) {
                protocol_.fail(transport_failure(error));
            } else {
                protocol_.received(buffer_.unread().size() - unread_before);
            }
        } else {
            co_return;
        }
    }
}

asio::awaitable<void> Connection::wait_peer_end() {
    const asio::error_code watched = co_await transport_.wait_peer_end();
    if (watched == asio::error::operation_aborted) {
        co_return;
    }
    if (watched) {
        protocol_.fail(transport_failure(watched));
        co_return;
    }
    // A reset is the socket's pending error; without one the peer ended its stream, whatever of
    // it is still unread.
    int failure = 0;
    socklen_t size = sizeof failure;
    ::getsockopt(transport_.socket().native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) {
        protocol_.fail(transport_failure(asio::error_code(failure, asio::system_category())));
    } else {
        protocol_.end_of_stream();
    }
}

std::span<std::uint8_t> Connection::copied(std::span<const std::uint8_t> payload) {
    outgoing_.resize(kMaxClientFrameHeader + payload.size());
    std::ranges::copy(payload, outgoing_.begin() + kMaxClientFrameHeader);
    return outgoing_;
}

asio::awaitable<Result<void>> Connection::send(Opcode opcode,
                                               std::span<const std::uint8_t> payload) {
    // A frame left under way goes out whole first, before its bytes are overwritten.
    if (sending_) {
        if (Result<void> finished = co_await finish_send(); !finished) {
            co_return finished;
        }
    }
    co_return co_await send_in_place(opcode, copied(payload), Transport::OnCancel::pause);
}

asio::awaitable<Result<void>> Connection::send_in_place(Opcode opcode,
                                                        std::span<std::uint8_t> frame_with_headroom,
                                                        Transport::OnCancel on_cancel) {
    const Result<bool> started = start_send(opcode, frame_with_headroom);
    if (!started) {
        co_return std::unexpected(started.error());
    }
    if (*started) {
        co_return Result<void>();
    }
    co_return co_await write_unsent(on_cancel);
}

Result<bool> Connection::start_send(Opcode opcode, std::span<std::uint8_t> frame_with_headroom) {
    if (auto allowed = protocol_.may_send(); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    const Result<MaskKey> key = mask_keys_.next();
    if (!key) {
        return std::unexpected(key.error());
    }
    const auto payload = frame_with_headroom.subspan(kMaxClientFrameHeader);
    const auto header = encode_client_header_before(
        frame_with_headroom.first(kMaxClientFrameHeader), opcode, payload.size(), *key);
    apply_mask(payload, *key);
    if (opcode == Opcode::close) {
        protocol_.mark_close_sent();
    }
    // Header and payload are adjacent: one buffer, one write, at once when the socket takes it.
    const asio::const_buffer frame(header.data(), header.size() + payload.size());
    asio::error_code error;
    const std::size_t written = transport_.write_now(frame, error);
    if (error && error != asio::error::would_block) {
        write_failed_ = true;
        return std::unexpected(transport_failure(error));
    }
    if (written == frame.size() && !transport_.output_pending()) {
        return true;
    }
    unsent_ = frame + written;
    sending_ = true;
    return false;
}

asio::awaitable<Result<void>> Connection::finish_send() {
    return write_unsent(Transport::OnCancel::pause);
}

asio::awaitable<Result<void>> Connection::write_unsent(Transport::OnCancel on_cancel) {
    const auto error = co_await transport_.write(unsent_, on_cancel);
    // Paused, not abandoned: nothing is cut. Records the TLS engine made of it already go out
    // before anything written later.
    const bool paused = error == asio::error::operation_aborted && !write_failed_;
    if (paused && unsent_.size() != 0) {
        // The frame stays under way. What is left of it may lie in the caller's buffer, which
        // need not outlive the caller; a copy outlives both.
        const auto* rest = static_cast<const std::uint8_t*>(unsent_.data());
        std::vector<std::uint8_t> kept(rest, rest + unsent_.size());
        outgoing_ = std::move(kept);
        unsent_ = asio::buffer(outgoing_);
        co_return std::unexpected(transport_failure(error));
    }
    sending_ = false;
    unsent_ = {};
    if (error && !paused) {
        write_failed_ = true;
        co_return std::unexpected(transport_failure(error));
    }
    co_return Result<void>();
}

}  // namespace korvex::ws
