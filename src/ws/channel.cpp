#include "ws/channel.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <new>
#include <utility>

#include "ws/close.hpp"
#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

// One look at the host answers at most this many pings and pongs and reads at most this many
// bytes: a host that never pauses must not keep the caller from its other source.
constexpr int kControlFramesPerLook = 64;
constexpr std::size_t kBytesPerLook = 4 * ReadBuffer::kReadChunk;

asio::awaitable<bool> cancelled_here() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<asio::error_code> Channel::read_more(std::size_t frame_size, Wait wait) {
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
        co_await fill_outcome(wait);
    } catch (const std::bad_alloc&) {
        outcome_ = std::unexpected(io_error(ENOMEM));
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
}

asio::awaitable<void> Channel::fill_outcome(Wait wait) {
    // The caller is done with the message it took last.
    buffer_.consume(std::exchange(taken_bytes_, 0));
    int control_frames = 0;
    std::size_t bytes_read = 0;
    while (!outcome_) {
        std::size_t frame_size = 0;
        if (close_received_) {
            // After the host's close only the end of the stream is awaited; whatever else it
            // sends is not read as frames.
            buffer_.clear();
        } else {
            auto step = reader_.read(buffer_.unread());
            if (!step) {
                outcome_ = std::unexpected(step.error());
                break;
            }
            if (const auto message = step->message) {
                if (message->kind == MessageKind::ping) {
                    // Answered at once, so a ping between the fragments of a message is
                    // answered before that message completes.
                    // No co_await inside a conditional expression: g++ 12 miscompiles the
                    // value it yields.
                    Result<void> answered;
                    if (!close_sent_) {
                        answered = co_await send(Opcode::pong, message->payload);
                    }
                    buffer_.consume(step->consumed);
                    if (!answered) {
                        outcome_ = std::unexpected(answered.error());
                    } else if (++control_frames == kControlFramesPerLook) {
                        co_return;
                    }
                    continue;
                }
                if (message->kind == MessageKind::pong) {
                    buffer_.consume(step->consumed);
                    if (++control_frames == kControlFramesPerLook) {
                        co_return;
                    }
                    continue;
                }
                if (message->kind == MessageKind::close) {
                    close_received_ = true;
                    if (!close_sent_) {
                        // Once, without waiting for the host; the close is delivered whether or
                        // not the reply could be written.
                        const CloseReply reply = close_reply(message->payload);
                        [[maybe_unused]] auto replied =
                            co_await send(Opcode::close, reply.payload());
                    }
                }
                outcome_ = std::optional<Message>(*message);
                pending_bytes_ = step->consumed;
                break;
            }
            buffer_.consume(step->consumed);
            frame_size = step->next_frame_size;
        }
        if (bytes_read >= kBytesPerLook) {
            co_return;
        }
        const std::size_t unread_before = buffer_.unread().size();
        const asio::error_code error = co_await read_more(frame_size, wait);
        bytes_read += buffer_.unread().size() - unread_before;
        if (error == asio::error::operation_aborted || error == asio::error::would_block) {
            co_return;
        }
        if (error == asio::error::eof) {
            outcome_ =
                close_received_
                    ? Result<std::optional<Message>>(std::nullopt)
                    : std::unexpected(protocol_error("Connection reset without closing handshake"));
        } else if (error) {
            outcome_ = std::unexpected(transport_failure(error));
        }
    }
}

bool Channel::ending() const {
    if (!outcome_) {
        return false;
    }
    const Result<std::optional<Message>>& outcome = *outcome_;
    return !outcome || !*outcome || (*outcome)->kind == MessageKind::close;
}

Result<std::optional<Message>> Channel::take() {
    if (!outcome_) {
        // Only a receive that was itself abandoned gets here.
        return std::unexpected(io_error(ECANCELED));
    }
    auto outcome = *outcome_;
    if (outcome && *outcome) {
        outcome_.reset();
        taken_bytes_ = std::exchange(pending_bytes_, 0);
    }
    return outcome;
}

asio::awaitable<Result<void>> Channel::send(Opcode opcode, std::span<const std::uint8_t> payload) {
    outgoing_.resize(kMaxClientFrameHeader + payload.size());
    std::ranges::copy(payload, outgoing_.begin() + kMaxClientFrameHeader);
    co_return co_await send_in_place(opcode, outgoing_);
}

asio::awaitable<Result<void>> Channel::send_in_place(Opcode opcode,
                                                     std::span<std::uint8_t> frame_with_headroom) {
    if (close_sent_) {
        co_return std::unexpected(protocol_error("Sending after closing is not allowed"));
    }
    const Result<MaskKey> key = mask_keys_.next();
    if (!key) {
        co_return std::unexpected(key.error());
    }
    const auto payload = frame_with_headroom.subspan(kMaxClientFrameHeader);
    const auto header = encode_client_header_before(
        frame_with_headroom.first(kMaxClientFrameHeader), opcode, payload.size(), *key);
    apply_mask(payload, *key);
    if (opcode == Opcode::close) {
        close_sent_ = true;
    }
    // Header and payload are adjacent: one buffer, one write.
    const asio::const_buffer frame(header.data(), header.size() + payload.size());
    if (const auto error = co_await transport_.write(frame)) {
        co_return std::unexpected(transport_failure(error));
    }
    co_return Result<void>();
}

}  // namespace korvex::ws
