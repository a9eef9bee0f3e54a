#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/append.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "ws/client_protocol.hpp"
#include "ws/frame.hpp"
#include "ws/mask_keys.hpp"
#include "ws/message.hpp"
#include "ws/read_buffer.hpp"
#include "ws/transport.hpp"

namespace korvex::ws {

// What a Connection holds: the transport, the read buffer, the masking keys and the protocol's
// state. It moves bytes for the ClientProtocol: reads when it asks for bytes, writes the frames it
// asks for. Sender and Receiver are views on it.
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
    asio::awaitable<void> wait_peer_end();
    // As Receiver::arrival() describes it.
    auto arrival() {
        return asio::async_initiate<const asio::experimental::deferred_t, void(asio::error_code)>(
            [this](auto handler) {
                auto& socket = transport_.socket();
                if (drained_) {
                    socket.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
                } else {
                    asio::post(socket.get_executor(),
                               asio::experimental::append(std::move(handler), asio::error_code()));
                }
            },
            asio::experimental::deferred);
    }
    bool ready() const { return protocol_.ready(); }
    std::size_t ready_size() const { return protocol_.ready_size(); }
    std::uint64_t bytes_received() const { return protocol_.bytes_received(); }
    bool end_arrived() const { return protocol_.end_arrived(); }
    // Both ways still work: neither side has closed, and no read or write has failed.
    bool open() const { return !write_failed_ && !end_arrived() && protocol_.may_send().has_value(); }
    Result<std::optional<Message>> take() { return protocol_.take(); }

    asio::awaitable<Result<void>> send(Opcode opcode, std::span<const std::uint8_t> payload);
    asio::awaitable<Result<void>> send_in_place(Opcode opcode,
                                                std::span<std::uint8_t> frame_with_headroom);
    // The same in two steps, for a caller that watches other things only while a frame waits:
    // true when the whole frame went out at once; otherwise finish_send() writes the rest.
    Result<bool> start_send(Opcode opcode, std::span<std::uint8_t> frame_with_headroom);
    asio::awaitable<Result<void>> finish_send();
    bool sending() const { return sending_; }
    std::uint64_t bytes_taken() const { return transport_.bytes_taken(); }
    void abandon() {
        write_failed_ = true;
        transport_.abandon();
    }

  private:
    // wait_ready() and poll(): one look of the protocol, run so that neither cancellation nor a
    // failed allocation can stop it half-way.
    asio::awaitable<void> advance(Wait wait);
    asio::awaitable<void> look(Wait wait);
    // The payload copied behind free headroom, so that it can be masked without touching the
    // caller's bytes.
    std::span<std::uint8_t> copied(std::span<const std::uint8_t> payload);

    Transport transport_;
    ReadBuffer buffer_;
    ClientProtocol protocol_;
    MaskKeys mask_keys_;
    std::vector<std::uint8_t> outgoing_;  // a frame being built from a payload that is not ours
    // The last look stopped because nothing more had arrived, the TLS engine included: only the
    // socket's becoming readable brings more.
    bool drained_ = false;
    // A frame is being written: a look that runs meanwhile may not write one of its own.
    bool sending_ = false;
    // What start_send() left of its frame for finish_send().
    asio::const_buffer unsent_;
    // A frame may have gone out in part (a write failed, or was abandoned): nothing more can be
    // sent in that stream.
    bool write_failed_ = false;
};

}  // namespace korvex::ws
