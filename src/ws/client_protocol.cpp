/*
 * Decides, without I/O, what a WebSocket client does next with the host's bytes. next() runs a
 * fixed order: a reply that is owed, a result that is ready, the round's limits, then parsing; the
 * caller carries out each step and reports it through received(), written(), end_of_stream() or
 * fail(). State follows the closing handshake, while ready_ holds the one message waiting for
 * take(). A message's bytes stay in the read buffer until the begin_round() after it was taken,
 * since its payload points into them.
 */
#include "ws/client_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

using Action = ClientProtocol::Action;
using Next = ClientProtocol::Next;

Next ask(Action action, std::size_t frame_size = 0) {
    Next next;
    next.action = action;
    next.frame_size = frame_size;
    return next;
}

// The payload is only viewed, so it has to point at members that last until written(), as
// pong_payload_ and close_reply_ do.
Next ask_to_write(Opcode opcode, std::span<const std::uint8_t> payload) {
    Next next;
    next.action = Action::write;
    next.opcode = opcode;
    next.payload = payload;
    return next;
}

}  // namespace

void ClientProtocol::begin_round(ReadBuffer& buffer) {
    // This must run before next(), which may clear the buffer or parse from its front. A message
    // not yet taken has its size in pending_bytes_ and is left alone.
    buffer.consume(std::exchange(taken_bytes_, 0));
    control_frames_ = 0;
    bytes_read_ = 0;
}

ClientProtocol::Next ClientProtocol::next(ReadBuffer& buffer, bool may_write) {
    for (;;) {
        // Replies go first, so the close reply is asked for before the host's close is delivered,
        // and the pong for the ping that fills the round's limit still goes out before the pause.
        // When may_write is false the reply stays owed, across rounds too.
        if (owed_ != Reply::none && may_write) {
            writing_ = std::exchange(owed_, Reply::none);
            if (writing_ == Reply::pong) {
                return ask_to_write(Opcode::pong, std::span(pong_payload_).first(pong_size_));
            }
            return ask_to_write(Opcode::close, close_reply_.payload());
        }
        // Nothing more is parsed while a message waits, so ready_ is never overwritten and its
        // payload stays in place.
        if (ready()) {
            return ask(Action::ready);
        }
        if (control_frames_ == kControlFramesPerRound) {
            return ask(Action::pause);
        }
        if (state_ == State::host_closed || state_ == State::both_closed) {
            // After the host's close only the end of the stream is awaited; whatever else it
            // sends is not read as frames.
            buffer.clear();
        } else {
            auto step = reader_.read(buffer.unread());
            if (!step) {
                state_ = State::failed;
                failure_ = std::move(step.error());
                // The failed state makes ready() true, so the next pass gives Action::ready and
                // take() returns the error.
                continue;
            }
            if (!step->message) {
                buffer.consume(step->consumed);
                // Checked only once the buffered bytes yield no message, so bytes already read are
                // not held back. The limit is tested before a read, not during it: after 255 KiB
                // one more read is asked for, and the round may end above 256 KiB.
                if (bytes_read_ >= kBytesPerRound) {
                    return ask(Action::pause);
                }
                return ask(Action::read, step->next_frame_size);
            }
            const Message message = *step->message;
            switch (message.kind) {
                case MessageKind::ping:
                    // Owed at once, so a ping between the fragments of a message is answered
                    // before that message completes; a later ping replaces a pong not yet
                    // written. The frame leaves the buffer now: the reader has moved past it.
                    ++control_frames_;
                    std::ranges::copy(message.payload, pong_payload_.begin());
                    pong_size_ = message.payload.size();
                    buffer.consume(step->consumed);
                    // After a close from either side no pong is owed. If one is owed already, only
                    // its payload has been replaced above.
                    if (state_ == State::open && owed_ == Reply::none) {
                        owed_ = Reply::pong;
                    }
                    continue;
                case MessageKind::pong:
                    ++control_frames_;
                    buffer.consume(step->consumed);
                    continue;
                case MessageKind::close:
                    if (state_ == State::open) {
                        // Once, without waiting for the host, in place of a pong not yet
                        // written; the close is delivered whether or not the reply could be
                        // written.
                        close_reply_ = close_reply(message.payload);
                        owed_ = Reply::close;
                        state_ = State::host_closed;
                    } else {
                        // The client closed first, so the host's close completes the handshake and
                        // needs no reply.
                        state_ = State::both_closed;
                    }
                    break;
                case MessageKind::text:
                case MessageKind::binary:
                    break;
            }
            ready_ = message;
            // If the message took up 10 bytes, take() moves that 10 to taken_bytes_ and the next
            // begin_round() drops them.
            pending_bytes_ = step->consumed;
            continue;
        }
        if (bytes_read_ >= kBytesPerRound) {
            return ask(Action::pause);
        }
        return ask(Action::read);
    }
}

void ClientProtocol::received(std::size_t size) {
    bytes_read_ += size;
    bytes_received_ += size;
}

void ClientProtocol::end_of_stream() {
    if (state_ == State::failed) {
        return;
    }
    if (state_ == State::host_closed || state_ == State::both_closed || state_ == State::ended) {
        state_ = State::ended;
    } else {
        // This also covers client_closed: the client's own close does not make the end clean while
        // the host's is missing.
        fail_with(protocol_error("Connection reset without closing handshake"));
    }
}

void ClientProtocol::written(const Result<void>& result) {
    // Clearing writing_ makes a second report, or one that follows fail(), do nothing.
    switch (std::exchange(writing_, Reply::none)) {
        case Reply::pong:
            if (!result) {
                fail_with(result.error());
            }
            break;
        case Reply::close:
            // Sent or not, nothing may follow it.
            if (state_ == State::host_closed) {
                state_ = State::both_closed;
            }
            break;
        case Reply::none:
            break;
    }
}

void ClientProtocol::fail(Error error) {
    // Forgetting the write under way keeps its late result from replacing this error, and with
    // nothing owed next() asks for no further write.
    writing_ = Reply::none;
    owed_ = Reply::none;
    fail_with(std::move(error));
}

void ClientProtocol::fail_with(Error error) {
    state_ = State::failed;
    failure_ = std::move(error);
}

void ClientProtocol::mark_close_sent() {
    // Drops a pong or a close reply not yet written; after the host's close, the client's own
    // close serves as the reply.
    owed_ = Reply::none;
    if (state_ == State::open) {
        state_ = State::client_closed;
    } else if (state_ == State::host_closed) {
        state_ = State::both_closed;
    }
}

std::size_t ClientProtocol::ready_size() const {
    if (!ready_ || state_ == State::ended || state_ == State::failed) {
        return 0;
    }
    const bool data = ready_->kind == MessageKind::text || ready_->kind == MessageKind::binary;
    return data ? ready_->payload.size() : 0;
}

bool ClientProtocol::end_arrived() const {
    return state_ == State::ended || state_ == State::failed ||
           (ready_ && ready_->kind == MessageKind::close);
}

Result<std::optional<Message>> ClientProtocol::take() {
    // Failure and end are looked at before ready_, so they win over a message still waiting. The
    // error is copied, not moved, so every later call gives it again.
    if (state_ == State::failed) {
        return std::unexpected(*failure_);
    }
    if (state_ == State::ended) {
        return std::optional<Message>();
    }
    if (!ready_) {
        return std::unexpected(io_error(ECANCELED));
    }
    const Message message = *std::exchange(ready_, std::nullopt);
    taken_bytes_ = std::exchange(pending_bytes_, 0);
    return std::optional<Message>(message);
}

Result<void> ClientProtocol::may_send() const {
    // host_closed has to pass, because the close reply itself goes through this check in
    // Channel::start_send().
    if (state_ == State::client_closed || state_ == State::both_closed || state_ == State::ended) {
        return std::unexpected(protocol_error("Sending after closing is not allowed"));
    }
    return {};
}

}  // namespace korvex::ws
