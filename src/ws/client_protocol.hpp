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
// The host is read in rounds. A round starts with begin_round() and goes on with next(), doing
// after each what it asks for, until it gives Action::ready or Action::pause (or the connection
// has nothing to read for now). A round does a bounded amount of work, so that a host that never
// pauses leaves the caller time for its other source.
//
// While a frame of the caller's own is being written, no other frame can go out: the caller
// says so to next(), which then keeps the pong or close reply it owes and goes on reading.
// Only the latest ping's pong is owed (a host's pings are answered, not each one).
class ClientProtocol {
  public:
    static constexpr int kControlFramesPerRound = 64;
    static constexpr std::size_t kBytesPerRound = 4 * ReadBuffer::kReadChunk;

    enum class Action {
        // Read more bytes into the buffer, room for a frame of frame_size bytes at its front
        // when that is not zero; then received(), end_of_stream() or fail(). A round may also
        // stop here when nothing has arrived, and start again later.
        read,
        // Write one frame of this opcode and payload (a pong or the close reply), then
        // written(). The payload stays valid until then. Asked only when may_write.
        write,
        // This round has done its share: 64 pings and pongs, or 256 KiB read.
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
    void begin_round(ReadBuffer& buffer);
    // may_write: whether a frame can be written now, or one of the caller's is under way.
    Next next(ReadBuffer& buffer, bool may_write = true);

    // What became of the last Action::read or Action::write.
    void received(std::size_t size);
    void end_of_stream();
    void written(const Result<void>& result);
    // The connection failed (a read, or an allocation): take() gives this from now on.
    void fail(Error error);

    bool ready() const { return ready_ || state_ == State::ended || state_ == State::failed; }
    // The payload size of the text or binary message take() would give; 0 for anything else.
    std::size_t ready_size() const;
    // Every byte the host has sent so far, as received() counted it.
    std::uint64_t bytes_received() const { return bytes_received_; }
    // take() would give the end: a close message, the end of the stream or a failure.
    bool end_arrived() const;
    // A text, binary or close message, std::nullopt for the end of the stream after the host's
    // close, or the failure, which stays. A message's payload is valid until the next
    // begin_round(); taking before ready() gives "IO error: Operation canceled (os error 125)",
    // which is what an abandoned receive comes to.
    Result<std::optional<Message>> take();

    // Whether the client may send a frame of its own: not once a close has gone out, its own or
    // the reply to the host's.
    Result<void> may_send() const;
    // The client is writing a close: nothing is sent after it, pings are no longer answered.
    void mark_close_sent();

  private:
    // Where the closing handshake stands, and whether the connection has ended.
    enum class State {
        // Both ways; the host's messages are read.
        open,
        // The client's own close went out: nothing more is sent, the host is still read.
        client_closed,
        // The host's close arrived and the client's has not gone out yet: only the close reply
        // may be written.
        host_closed,
        // Both closes have gone: only the end of the stream is awaited.
        both_closed,
        // The stream ended after the host's close: take() gives std::nullopt from now on.
        ended,
        // take() gives the failure from now on.
        failed,
    };
    // A control frame owed to the host, and what the write the caller was last asked for carries.
    enum class Reply { none, pong, close };

    void fail_with(Error error);

    MessageReader reader_;
    State state_ = State::open;
    // The message take() gives next, unless the connection has ended.
    std::optional<Message> ready_;
    std::optional<Error> failure_;
    // Bytes of the frames of the message take() handed out: dropped from the buffer when the
    // next look begins, once the caller is done with the payload view.
    std::size_t taken_bytes_ = 0;
    // The same for the message waiting in ready_.
    std::size_t pending_bytes_ = 0;
    Reply owed_ = Reply::none;
    Reply writing_ = Reply::none;
    // A ping's payload, copied so that its frame leaves the buffer before the pong is written.
    std::array<std::uint8_t, kMaxControlPayload> pong_payload_{};
    std::size_t pong_size_ = 0;
    CloseReply close_reply_{};
    // This round's work so far.
    int control_frames_ = 0;
    std::size_t bytes_read_ = 0;
    std::uint64_t bytes_received_ = 0;
};

}  // namespace korvex::ws
