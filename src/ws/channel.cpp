/*
 * Moves bytes between a Transport and a ClientProtocol. Receiving runs in rounds: look() asks the
 * protocol for its next step, fills the read buffer or writes a pong or close reply, reports how
 * that went and asks again, until the round is over or no bytes are there. Sending masks a frame
 * in place and tries to write it at once; a rest waits in unsent_ for finish_send(). The two
 * halves meet in sending_, which keeps a look from writing its own frame into the middle of a
 * caller's.
 */
#include "ws/channel.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <new>
#include <utility>

#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

// advance() turns throwing on cancellation off, so the state has to be asked for explicitly.
asio::awaitable<bool> cancelled_here() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<asio::error_code> Channel::read_more(std::size_t frame_size, Wait wait) {
    // A readable socket may still yield no payload, for instance when only part of a TLS record
    // has come, so the read is tried again after each wait.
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
        error = co_await transport_.wait_readable();
        if (error) {
            co_return error;
        }
    }
}

asio::awaitable<void> Channel::wait_ready() {
    return advance(Wait::for_bytes);
}

asio::awaitable<void> Channel::poll() {
    return advance(Wait::never);
}

asio::awaitable<void> Channel::advance(Wait wait) {
    // By default a cancelled coroutine throws at its next co_await, which could fall between
    // reading a ping and writing its pong. Every step here ends by itself instead.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        co_await look(wait);
    } catch (const std::bad_alloc&) {
        // Kept as the connection's failure, so take() reports it and no exception leaves the
        // round.
        protocol_.fail(io_error(ENOMEM));
    }
    // The setting outlives this coroutine and governs its callers too, so the value found on entry
    // is put back.
    co_await asio::this_coro::throw_if_cancelled(throwing);
}

asio::awaitable<void> Channel::look(Wait wait) {
    protocol_.begin_round(buffer_);
    drained_ = false;
    for (;;) {
        const ClientProtocol::Next next = protocol_.next(buffer_, !sending_);
        if (next.action == ClientProtocol::Action::write) {
            // Awaited into a variable of its own: g++ 12 miscompiles the value of a co_await
            // inside a larger expression.
            const Result<void> written = co_await send_in_place(next.opcode, copied(next.payload));
            // Failures are reported as well: a failed pong ends the connection, a failed close
            // reply does not.
            protocol_.written(written);
        } else if (next.action == ClientProtocol::Action::read) {
            const std::size_t unread_before = buffer_.unread().size();
            const asio::error_code error = co_await read_more(next.frame_size, wait);
            // Neither is a failure: the protocol keeps its state and a later look goes on from
            // there. Only would_block shows that nothing was left to read. After a cancellation
            // drained_ stays false, so arrival() completes without waiting for the socket.
            if (error == asio::error::operation_aborted || error == asio::error::would_block) {
                drained_ = error == asio::error::would_block;
                co_return;
            }
            if (error == asio::error::eof) {
                protocol_.end_of_stream();
            } else if (error) {
                protocol_.fail(transport_failure(error));
            } else {
                // With 100 bytes unread before and 350 after, 250 are counted towards the round's
                // limit.
                protocol_.received(buffer_.unread().size() - unread_before);
            }
        } else {
            co_return;
        }
    }
}

asio::awaitable<void> Channel::wait_peer_end() {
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
        // The protocol makes this a failure when the host's close has not been seen.
        protocol_.end_of_stream();
    }
}

// The result is a view of outgoing_, so the next call overwrites it.
std::span<std::uint8_t> Channel::copied(std::span<const std::uint8_t> payload) {
    outgoing_.resize(kMaxClientFrameHeader + payload.size());
    std::ranges::copy(payload, outgoing_.begin() + kMaxClientFrameHeader);
    return outgoing_;
}

asio::awaitable<Result<void>> Channel::send(Opcode opcode, std::span<const std::uint8_t> payload) {
    co_return co_await send_in_place(opcode, copied(payload));
}

asio::awaitable<Result<void>> Channel::send_in_place(Opcode opcode,
                                                     std::span<std::uint8_t> frame_with_headroom) {
    const Result<bool> started = start_send(opcode, frame_with_headroom);
    if (!started) {
        co_return std::unexpected(started.error());
    }
    if (*started) {
        co_return Result<void>();
    }
    co_return co_await finish_send();
}

Result<bool> Channel::start_send(Opcode opcode, std::span<std::uint8_t> frame_with_headroom) {
    // The checks come before any byte is changed: when sending is not allowed or no key can be
    // had, the caller's frame is still as it was.
    if (auto allowed = protocol_.may_send(); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    const Result<MaskKey> key = mask_keys_.next();
    if (!key) {
        return std::unexpected(key.error());
    }
    const auto payload = frame_with_headroom.subspan(kMaxClientFrameHeader);
    // The header's length varies, and it has to end where the payload begins. A 5-byte payload
    // takes a 6-byte header, which fills just the last 6 bytes of the headroom.
    const auto header = encode_client_header_before(
        frame_with_headroom.first(kMaxClientFrameHeader), opcode, payload.size(), *key);
    // From here on the caller's payload is masked in place, whatever becomes of the write.
    apply_mask(payload, *key);
    if (opcode == Opcode::close) {
        // Marked before the write, so that pings read while the close is still going out get no
        // pong behind it.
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
    if (written == frame.size()) {
        return true;
    }
    // With 40 of 100 bytes written, the last 60 wait here; after would_block it can be the whole
    // frame. This is only a view, so the caller must leave the buffer alone until finish_send() is
    // done.
    unsent_ = frame + written;
    sending_ = true;
    return false;
}

// Meant to follow a start_send() that gave false. A failure clears sending_ too, but sets
// write_failed_, which makes open() false.
asio::awaitable<Result<void>> Channel::finish_send() {
    const auto error = co_await transport_.write(unsent_);
    sending_ = false;
    unsent_ = {};
    if (error) {
        write_failed_ = true;
        co_return std::unexpected(transport_failure(error));
    }
    co_return Result<void>();
}

}  // namespace korvex::ws
