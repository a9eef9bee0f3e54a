#include "ws/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <cerrno>
#include <new>
#include <string_view>
#include <utility>

#include "net/cancelled_here.hpp"
#include "ws/ws_error.hpp"

namespace korvex::ws {

asio::awaitable<Result<void>> Connection::send(MessageKind kind,
                                               std::span<const std::uint8_t> payload) {
    return send(opcode_of(kind), payload);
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
        if (co_await net::cancelled_here()) {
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
                                                                net::Transport::OnCancel::finish);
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
                protocol_.fail(net::transport_failure(error));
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
        protocol_.fail(net::transport_failure(watched));
        co_return;
    }
    // A reset is the socket's pending error; without one the peer ended its stream, whatever of
    // it is still unread.
    int failure = 0;
    socklen_t size = sizeof failure;
    ::getsockopt(transport_.socket().native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) {
        protocol_.fail(net::transport_failure(asio::error_code(failure, asio::system_category())));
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
    co_return co_await send_in_place(opcode, copied(payload), net::Transport::OnCancel::pause);
}

asio::awaitable<Result<void>> Connection::send_in_place(Opcode opcode,
                                                        std::span<std::uint8_t> frame_with_headroom,
                                                        net::Transport::OnCancel on_cancel) {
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
        return std::unexpected(net::transport_failure(error));
    }
    if (written == frame.size() && !transport_.output_pending()) {
        return true;
    }
    unsent_ = frame + written;
    sending_ = true;
    return false;
}

asio::awaitable<Result<void>> Connection::finish_send() {
    return write_unsent(net::Transport::OnCancel::pause);
}

asio::awaitable<Result<void>> Connection::write_unsent(net::Transport::OnCancel on_cancel) {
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
        co_return std::unexpected(net::transport_failure(error));
    }
    sending_ = false;
    unsent_ = {};
    if (error && !paused) {
        write_failed_ = true;
        co_return std::unexpected(net::transport_failure(error));
    }
    co_return Result<void>();
}

}  // namespace korvex::ws
