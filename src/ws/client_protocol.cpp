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

Next ask_to_write(Opcode opcode, std::span<const std::uint8_t> payload) {
    Next next;
    next.action = Action::write;
    next.opcode = opcode;
    next.payload = payload;
    return next;
}

}  // namespace

void ClientProtocol::begin_look(ReadBuffer& buffer) {
    buffer.consume(std::exchange(taken_bytes_, 0));
    control_frames_ = 0;
    bytes_read_ = 0;
}

ClientProtocol::Next ClientProtocol::next(ReadBuffer& buffer, bool may_write) {
    for (;;) {
        if (owed_ != Writing::nothing && may_write) {
            writing_ = std::exchange(owed_, Writing::nothing);
            if (writing_ == Writing::pong) {
                return ask_to_write(Opcode::pong, std::span(pong_payload_).first(pong_size_));
            }
            return ask_to_write(Opcode::close, close_reply_.payload());
        }
        if (outcome_) {
            return ask(Action::ready);
        }
        if (control_frames_ == kControlFramesPerLook) {
            return ask(Action::pause);
        }
        if (close_received_) {
            // After the host's close only the end of the stream is awaited; whatever else it
            // sends is not read as frames.
            buffer.clear();
        } else {
            auto step = reader_.read(buffer.unread());
            if (!step) {
                outcome_ = std::unexpected(std::move(step.error()));
                continue;
            }
            if (!step->message) {
                buffer.consume(step->consumed);
                if (bytes_read_ >= kBytesPerLook) {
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
                    if (!close_sent_ && owed_ == Writing::nothing) {
                        owed_ = Writing::pong;
                    }
                    continue;
                case MessageKind::pong:
                    ++control_frames_;
                    buffer.consume(step->consumed);
                    continue;
                case MessageKind::close:
                    close_received_ = true;
                    break;
                case MessageKind::text:
                case MessageKind::binary:
                    break;
            }
            outcome_ = std::optional<Message>(message);
            pending_bytes_ = step->consumed;
            if (message.kind == MessageKind::close && !close_sent_) {
                // Once, without waiting for the host, in place of a pong not yet written; the
                // close is delivered whether or not the reply could be written.
                close_reply_ = close_reply(message.payload);
                owed_ = Writing::close_reply;
            }
            continue;
        }
        if (bytes_read_ >= kBytesPerLook) {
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
    if (close_received_) {
        outcome_ = std::optional<Message>();
    } else {
        outcome_ = std::unexpected(protocol_error("Connection reset without closing handshake"));
    }
}

void ClientProtocol::written(const Result<void>& result) {
    switch (std::exchange(writing_, Writing::nothing)) {
        case Writing::pong:
            if (!result) {
                outcome_ = std::unexpected(result.error());
            }
            break;
        case Writing::close_reply:
            // Sent or not, nothing may follow it.
            close_sent_ = true;
            break;
        case Writing::nothing:
            break;
    }
}

void ClientProtocol::fail(Error error) {
    writing_ = Writing::nothing;
    owed_ = Writing::nothing;
    outcome_ = std::unexpected(std::move(error));
}

std::size_t ClientProtocol::ready_size() const {
    if (!outcome_ || !*outcome_ || !**outcome_) {
        return 0;
    }
    const Message& message = ***outcome_;
    const bool data = message.kind == MessageKind::text || message.kind == MessageKind::binary;
    return data ? message.payload.size() : 0;
}

bool ClientProtocol::ending() const {
    if (!outcome_) {
        return false;
    }
    const Result<std::optional<Message>>& outcome = *outcome_;
    return !outcome || !*outcome || (*outcome)->kind == MessageKind::close;
}

Result<std::optional<Message>> ClientProtocol::take() {
    if (!outcome_) {
        return std::unexpected(io_error(ECANCELED));
    }
    auto outcome = *outcome_;
    if (outcome && *outcome) {
        outcome_.reset();
        taken_bytes_ = std::exchange(pending_bytes_, 0);
    }
    return outcome;
}

Result<void> ClientProtocol::may_send() const {
    if (close_sent_) {
        return std::unexpected(protocol_error("Sending after closing is not allowed"));
    }
    return {};
}

}  // namespace korvex::ws
