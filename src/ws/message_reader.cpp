/*
 * Parses frames in a loop: decode a header, reject what the header alone rules out, wait for the
 * whole payload, then act on the opcode. Control frames and unfragmented messages end the loop at
 * once with a view into the caller's bytes. Fragments are copied into assembled_ and the loop goes
 * on until the one with fin set. assembling_ ties the calls together: while it holds a kind,
 * continuations are accepted, new data frames are refused and the copied bytes survive from one
 * read to the next.
 */
#include "ws/message_reader.hpp"

#include <algorithm>
#include <string>

#include "ws/close.hpp"
#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

// The assembly buffer of a large fragmented message is given back once the message is done with.
constexpr std::size_t kKeptAssemblyCapacity = 64 * 1024;

// Called only for text and binary opcodes, so everything that is not text can read as BINARY.
const char* fragment_name(Opcode opcode) {
    return opcode == Opcode::text ? "TEXT" : "BINARY";
}

MessageKind data_kind(Opcode opcode) {
    return opcode == Opcode::text ? MessageKind::text : MessageKind::binary;
}

}  // namespace

// Relies on read() having checked the new total first, so the cap is never below what is needed.
// With a full 40 MiB buffer, one more byte asks for 64 MiB rather than the doubled 80.
void MessageReader::append_fragment(std::span<const std::uint8_t> payload) {
    const std::size_t needed = assembled_.size() + payload.size();
    if (needed > assembled_.capacity()) {
        // Grow geometrically, but never past the largest message: a 64 MiB message costs 64 MiB.
        assembled_.reserve(
            std::min<std::size_t>(std::max(needed, 2 * assembled_.capacity()), kMaxMessagePayload));
    }
    assembled_.insert(assembled_.end(), payload.begin(), payload.end());
}

Result<ReadStep> MessageReader::read(std::span<const std::uint8_t> bytes) {
    if (!assembling_) {
        // The previous call's message may have pointed here; by contract it is done with now.
        assembled_.clear();
        if (assembled_.capacity() > kKeptAssemblyCapacity) {
            assembled_ = {};
        }
    }
    ReadStep step;
    for (;;) {
        // Sliced afresh each round: after a first frame of 10 bytes has been absorbed, the next
        // header is decoded from byte 10.
        const auto rest = bytes.subspan(step.consumed);
        auto decoded = decode_server_header(rest);
        if (!decoded) {
            return std::unexpected(std::move(decoded.error()));
        }
        // Not even the header is complete, so next_frame_size stays zero, while consumed may
        // already count fragments absorbed in earlier rounds.
        if (!*decoded) {
            return step;
        }
        const FrameHeader header = **decoded;

        // Everything the header alone decides is decided before the payload is awaited.
        if (header.opcode == Opcode::continuation) {
            if (!assembling_) {
                return std::unexpected(protocol_error("Continue frame but nothing to continue"));
            }
            const std::uint64_t total = assembled_.size() + header.payload_length;
            if (total > kMaxMessagePayload) {
                return std::unexpected(capacity_error("Message too long: " + std::to_string(total) +
                                                      " > " + std::to_string(kMaxMessagePayload)));
            }
            // The count covers frames already taken, so equality means this one would be too many:
            // with 1048576 absorbed, the error names 1048577.
            if (assembled_frames_ == kMaxMessageFrames) {
                return std::unexpected(
                    capacity_error("Too many fragments: " + std::to_string(assembled_frames_ + 1) +
                                   " > " + std::to_string(kMaxMessageFrames)));
            }
        } else if ((header.opcode == Opcode::text || header.opcode == Opcode::binary) &&
                   assembling_) {
            return std::unexpected(
                protocol_error(std::string("While waiting for more fragments received: ") +
                               fragment_name(header.opcode)));
        }

        // Nothing has been recorded for this frame yet, so the next call can decode the same
        // header again and repeat the checks with the same outcome.
        if (rest.size() < header.frame_size()) {
            step.next_frame_size = header.frame_size();
            return step;
        }
        const auto payload = rest.subspan(header.header_size, header.payload_length);
        step.consumed += header.frame_size();

        // The control cases leave assembling_, assembled_ and the validator alone, so a ping
        // between two fragments is returned at once and the message resumes on the next call.
        switch (header.opcode) {
            case Opcode::ping:
                step.message = Message{MessageKind::ping, payload};
                return step;
            case Opcode::pong:
                step.message = Message{MessageKind::pong, payload};
                return step;
            case Opcode::close:
                if (auto checked = check_close_payload(payload); !checked) {
                    return std::unexpected(std::move(checked.error()));
                }
                step.message = Message{MessageKind::close, payload};
                return step;
            case Opcode::text:
            case Opcode::binary: {
                const MessageKind kind = data_kind(header.opcode);
                if (header.fin) {
                    if (kind == MessageKind::text) {
                        if (auto valid = utf8::validate(payload); !valid) {
                            return std::unexpected(utf8_error(valid.error()));
                        }
                    }
                    step.message = Message{kind, payload};
                    return step;
                }
                assembling_ = kind;
                // Copied because the caller drops consumed bytes before the rest of the message
                // arrives; assign also replaces whatever the buffer held.
                assembled_.assign(payload.begin(), payload.end());
                assembled_frames_ = 1;
                if (kind == MessageKind::text) {
                    // The validator carries its state from one fragment to the next, so a
                    // character may be split between them; state left from an earlier message must
                    // not leak into this one.
                    text_validator_.reset();
                    // Fail as soon as a fragment shows bad text, not after the whole message.
                    if (auto valid = text_validator_.feed(payload); !valid) {
                        return std::unexpected(utf8_error(valid.error()));
                    }
                }
                break;
            }
            case Opcode::continuation: {
                append_fragment(payload);
                ++assembled_frames_;
                const MessageKind kind = *assembling_;
                if (kind == MessageKind::text) {
                    if (auto valid = text_validator_.feed(payload); !valid) {
                        return std::unexpected(utf8_error(valid.error()));
                    }
                }
                if (header.fin) {
                    if (kind == MessageKind::text) {
                        // Only the end of the message shows whether a character was left
                        // incomplete, which feed() cannot tell while more fragments may follow.
                        if (auto complete = text_validator_.finish(); !complete) {
                            return std::unexpected(utf8_error(complete.error()));
                        }
                    }
                    // Ends the assembly but leaves assembled_ filled, since the message returned
                    // below is a view into it; the next read() clears it.
                    assembling_.reset();
                    step.message = Message{kind, assembled_};
                    return step;
                }
                break;
            }
        }
    }
}

}  // namespace korvex::ws
