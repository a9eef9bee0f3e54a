#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "ws/frame.hpp"
#include "ws/message.hpp"

namespace korvex::ws {

// Incoming messages above this fail with "Space limit exceeded: Message too long: N > 67108864".
inline constexpr std::uint64_t kMaxMessagePayload = 64 * 1024 * 1024;

// A fragmented message of more frames than this fails with "Space limit exceeded: Too many
// fragments: N > 1048576": empty fragments add nothing to its size, so without a count a host
// could keep one message going for ever.
inline constexpr std::size_t kMaxMessageFrames = std::size_t{1} << 20;

// What one call to MessageReader::read made of the front of the caller's buffer.
struct ReadStep {
    // Bytes of whole frames used up; the caller drops them from its buffer, but only once it is
    // done with `message`. A step without a message always means "need more bytes" (after
    // absorbing fragments, if `consumed` is not zero): a partial frame stays where it is,
    // untouched. The reader has already moved past the consumed bytes (fragments absorbed before a
    // ping are counted in the ping's step), so reading them again would assemble them twice: drop
    // them before anything that can be abandoned; e.g. copy a ping's payload (at most 125 bytes)
    // and drop the bytes before awaiting the pong's write.
    std::size_t consumed = 0;
    // A complete text, binary or close message, a ping (the caller answers it with a pong carrying
    // the same payload) or a pong (ignored by the caller).
    std::optional<Message> message;
    // When the buffer ends inside a frame whose header is already known: the size of that whole
    // frame, so the caller can make room for it (never above kMaxServerFrameHeader +
    // kMaxFramePayload). Zero otherwise.
    std::size_t next_frame_size = 0;
};

// Turns the bytes a server sends into messages: frame checks, fragment assembly, control frames
// between fragments, size limits checked from headers before any allocation, UTF-8 of text
// messages and close reasons. It only ever consumes whole frames. A message that came in one frame
// is handed out as a view into the caller's bytes (no copy); fragments are assembled here.
// After an error the stream is unusable and the reader must not be fed again.
class MessageReader {
  public:
    // Reads frames from the front of `bytes` until one yields a message or only a partial frame is
    // left. Fragments of a message in progress are absorbed (and counted in `consumed`) without
    // yielding anything.
    Result<ReadStep> read(std::span<const std::uint8_t> bytes);

  private:
    void append_fragment(std::span<const std::uint8_t> payload);

    std::optional<MessageKind> assembling_;  // kind of the fragmented message in progress
    std::vector<std::uint8_t> assembled_;
    std::size_t assembled_frames_ = 0;
    utf8::Validator text_validator_;
};

}  // namespace korvex::ws
