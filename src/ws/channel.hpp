#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "ws/frame.hpp"
#include "ws/mask_keys.hpp"
#include "ws/message.hpp"
#include "ws/message_reader.hpp"
#include "ws/read_buffer.hpp"
#include "ws/transport.hpp"

namespace korvex::ws {

// What a Connection holds: the transport, the read buffer and the state of both directions.
// Sender and Receiver are views on it.
class Channel {
  public:
    explicit Channel(Transport transport) : transport_(std::move(transport)) {}

    // Whether reading may wait for the socket to become readable, or gives up at once when
    // nothing has arrived.
    enum class Wait { for_bytes, never };

    // Appends bytes that have arrived to the buffer, first waiting for the socket to become
    // readable when none have (or giving asio::error::would_block with Wait::never): no error
    // once some were added, asio::error::eof at the end of the stream, operation_aborted when the
    // awaiting coroutine was cancelled (nothing is lost: bytes are only ever read straight into
    // the buffer), or the socket's error.
    asio::awaitable<asio::error_code> read_more(std::size_t frame_size = 0,
                                                Wait wait = Wait::for_bytes);
    ReadBuffer& buffer() { return buffer_; }
    Transport& transport() { return transport_; }

    // The receiving and sending halves, as Receiver and Sender describe them.
    asio::awaitable<void> wait_ready();
    asio::awaitable<void> poll();
    bool ready() const { return outcome_.has_value(); }
    bool ending() const;
    Result<std::optional<Message>> take();

    asio::awaitable<Result<void>> send(Opcode opcode, std::span<const std::uint8_t> payload);
    asio::awaitable<Result<void>> send_in_place(Opcode opcode,
                                                std::span<std::uint8_t> frame_with_headroom);

  private:
    // wait_ready() and poll(): fill_outcome() run so that neither cancellation nor a failed
    // allocation can stop it half-way.
    asio::awaitable<void> advance(Wait wait);
    asio::awaitable<void> fill_outcome(Wait wait);

    Transport transport_;
    ReadBuffer buffer_;
    MessageReader reader_;
    MaskKeys mask_keys_;
    // What take() gives next. A failure or the end of the stream stays for good.
    std::optional<Result<std::optional<Message>>> outcome_;
    // Bytes of the frames of the message take() handed out: dropped from the buffer on the next
    // receive, once the caller is done with the payload view.
    std::size_t taken_bytes_ = 0;
    // The same for the message waiting in outcome_.
    std::size_t pending_bytes_ = 0;
    bool close_received_ = false;
    bool close_sent_ = false;
    std::vector<std::uint8_t> outgoing_;  // a frame being built from a payload that is not ours
};

}  // namespace korvex::ws
