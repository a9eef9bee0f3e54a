#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "ws/close.hpp"
#include "ws/frame.hpp"
#include "ws/message.hpp"
#include "ws/message_reader.hpp"
#include "ws/read_buffer.hpp"

namespace korvex::ws {

// The client's side of an open WebSocket connection, without any I/O: what the host's bytes
// come to, which control frames answer them, when the connection has ended and whether the
// client may still send. The connection only moves bytes: it reads into the read buffer and
// writes the frames this asks for, and says how that went.
//
// The host is read in looks. A look starts with begin_look() and goes on with next(), doing
// after each what it asks for, until it gives Action::ready or Action::pause (or the connection
// has nothing to read for now). A look does a bounded amount of work, so that a host that never
// pauses leaves the caller time for its other source.
//
// While a frame of the caller's own is being written, no other frame can go out: the caller
// says so to next(), which then keeps the pong or close reply it owes and goes on reading.
// Only the latest ping's pong is owed (a host's pings are answered, not each one).
class ClientProtocol {
  public:
    static constexpr int kControlFramesPerLook = 64;
    static constexpr std::size_t kBytesPerLook = 4 * ReadBuffer::kReadChunk;

    enum class Action {
        // Read more bytes into the buffer, room for a frame of frame_size bytes at its front
        // when that is not zero; then received(), end_of_stream() or fail(). A look may also
        // stop here when nothing has arrived, and start again later.
        read,
        // Write one frame of this opcode and payload (a pong or the close reply), then
        // written(). The payload stays valid until then. Asked only when may_write.
        write,
        // This look has done its share: 64 pings and pongs, or 256 KiB read.
        pause,
        // take() gives something now.
        ready,
    };
    struct Next {
        Action action = Action::ready;
        std::size_t frame_size = 0;             // read: the frame to make room for, if known
        Opcode opcode = Opcode::pong;           // write
        std::span<const std::uint8_t> payload;  // write
    };

    // The caller is done with the message it took last: its bytes leave the buffer.
    void begin_look(ReadBuffer& buffer);
    // may_write: whether a frame can be written now, or one of the caller's is under way.
    Next next(ReadBuffer& buffer, bool may_write = true);

    // What became of the last Action::read or Action::write.
    void received(std::size_t size);
    void end_of_stream();
    void written(const Result<void>& result);
    // The connection failed (a read, or an allocation): take() gives this from now on.
    void fail(Error error);

    bool ready() const { return outcome_.has_value(); }
    // The payload size of the text or binary message take() would give; 0 for anything else.
    std::size_t ready_size() const;
    // Every byte the host has sent so far, as received() counted it.
    std::uint64_t bytes_received() const { return bytes_received_; }
    // take() would give the end: a close message, the end of the stream or a failure.
    bool ending() const;
    // A text, binary or close message, std::nullopt for the end of the stream after the host's
    // close, or the failure, which stays. A message's payload is valid until the next
    // begin_look(); taking before ready() gives "IO error: Operation canceled (os error 125)",
    // which is what an abandoned receive comes to.
    Result<std::optional<Message>> take();

    // Whether the client may send a frame of its own: not once a close has gone out, its own or
    // the reply to the host's.
    Result<void> may_send() const;
    // The client is writing a close: nothing is sent after it, pings are no longer answered.
    void closing() {
        close_sent_ = true;
        owed_ = Writing::nothing;
    }

  private:
    // A frame owed to the host, and what the write the caller was last asked for carries.
    enum class Writing { nothing, pong, close_reply };

    MessageReader reader_;
    // What take() gives next. A failure or the end of the stream stays for good.
    std::optional<Result<std::optional<Message>>> outcome_;
    // Bytes of the frames of the message take() handed out: dropped from the buffer when the
    // next look begins, once the caller is done with the payload view.
    std::size_t taken_bytes_ = 0;
    // The same for the message waiting in outcome_.
    std::size_t pending_bytes_ = 0;
    bool close_received_ = false;
    bool close_sent_ = false;
    Writing owed_ = Writing::nothing;
    Writing writing_ = Writing::nothing;
    // A ping's payload, copied so that its frame leaves the buffer before the pong is written.
    std::array<std::uint8_t, kMaxControlPayload> pong_payload_{};
    std::size_t pong_size_ = 0;
    CloseReply close_reply_{};
    // This look's work so far.
    int control_frames_ = 0;
    std::size_t bytes_read_ = 0;
    std::uint64_t bytes_received_ = 0;
};

}  // namespace korvex::ws
