#pragma once

#include <sys/epoll.h>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/append.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/posix/descriptor_base.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "net/connect_options.hpp"
#include "net/lone_watch.hpp"
#include "net/transport.hpp"
#include "ws/client_protocol.hpp"
#include "ws/frame.hpp"
#include "ws/mask_keys.hpp"
#include "ws/message.hpp"
#include "ws/read_buffer.hpp"

namespace korvex::ws {

// An open WebSocket connection: the transport (plain TCP or TLS), its one read buffer, the
// masking keys and the protocol's state. It moves bytes for the ClientProtocol: reads when it
// asks for bytes, masks and writes the frames it asks for and the caller's own. Move-only, and
// not moved while an operation of its own is under way; the socket closes when it is destroyed.
class Connection {
  public:
    explicit Connection(net::Transport transport) : transport_(std::move(transport)) {}

    // Both ways still work: neither side has closed, and no read or write has failed.
    bool open() const {
        return !write_failed_ && !end_arrived() && protocol_.may_send().has_value();
    }

    // Sending.

    // One final unfragmented frame, masked with a fresh key from the CSPRNG, written with one
    // write call; completes when every byte is written to the socket. A frame a cancelled send
    // left under way goes out whole before it. Cancelled itself, it pauses as finish_send() does.
    asio::awaitable<Result<void>> send(MessageKind kind, std::span<const std::uint8_t> payload);
    // Zero-copy binary send: frame_with_headroom[0 .. kMaxClientFrameHeader) is free headroom and
    // the payload follows it. The header goes into the tail of the headroom and the payload is
    // masked in place (the caller's bytes are clobbered); one write of header and payload. True
    // when the whole frame went out at once, without waiting; otherwise finish_send() writes the
    // rest (and only it: nothing else is sent meanwhile). Cancelled while the socket takes nothing,
    // finish_send() pauses with an error and cuts nothing: the frame stays under way (sending()),
    // its rest kept here, and a later finish_send() or send() goes on with it; a connection moved
    // meanwhile keeps it too.
    Result<bool> start_binary_in_place(std::span<std::uint8_t> frame_with_headroom);
    asio::awaitable<Result<void>> finish_send();
    // A ping with an empty payload, written like any frame.
    asio::awaitable<Result<void>> ping();
    // Whether a frame is being written now (the caller's own, or a pong or close reply).
    bool sending() const { return sending_; }
    // Every byte the host has acknowledged so far (over TLS, of the encrypted stream), or
    // std::nullopt when the socket cannot tell: it grows while the host takes our bytes, however
    // slowly. One system call.
    std::optional<std::uint64_t> bytes_acknowledged() { return transport_.bytes_acknowledged(); }
    // From now on reading the host writes no replies (pongs, the close reply): for a caller
    // whose own frames are the last to go out, so that no reply can come between them.
    void stop_replies() { replies_stopped_ = true; }
    // Stops a send the host takes nothing of, and with it the connection: nothing may be sent
    // after it. For a session that ends while a send waits.
    void abandon();

    // Receiving.

    // Completes when take() has something to give: a whole message, a failure or the end of the
    // stream; or, not ready() yet, once it has done a bounded amount of work (64 pings or pongs,
    // 256 KiB read), so that a flooding host leaves the caller time for its other source.
    // Never fails, and abandoning it at any point (cancellation, e.g. by losing a race
    // under `||`) loses nothing: bytes read stay in the buffer, and a pong or close reply it has
    // begun writing is written whole. Pings are answered with pongs from inside it, pongs are
    // dropped, neither is handed out.
    asio::awaitable<void> wait_ready();
    // The same without ever waiting for the host: reads what has already arrived (answering
    // pings, within the same bound) and returns, ready() or not. For a caller that serves another
    // source between waits, so that a host message cannot be left unread behind a source that is
    // never idle.
    asio::awaitable<void> poll();
    // Completes once the host has ended its stream or the connection has failed, without reading
    // it (end_arrived() then holds), or when cancelled. For a caller that has stopped reading the
    // host, so that TCP holds it back: the end is seen even behind unread bytes.
    asio::awaitable<void> wait_peer_end();
    // For a caller that waits for the host beside other sources, after poll() left it not
    // ready(): an operation (asio's deferred form, void(asio::error_code)) that completes once
    // the host may have sent more, which poll() then reads: at once when the last round stopped
    // before reading all that had arrived, otherwise when the socket becomes readable. It starts
    // no coroutine and reads nothing, so abandoning it loses nothing.
    auto arrival() {
        return asio::async_initiate<const asio::experimental::deferred_t, void(asio::error_code)>(
            [this](auto handler) {
                auto& socket = transport_.socket();
                if (!drained_) {
                    asio::post(socket.get_executor(),
                               asio::experimental::append(std::move(handler), asio::error_code()));
                } else if (transport_.input_wait() != asio::socket_base::wait_read) {
                    // A record of the TLS engine's own waits for room in the socket first.
                    socket.async_wait(transport_.input_wait(), std::move(handler));
                } else if (asio::posix::stream_descriptor* arrivals = arrivals_watch()) {
                    arrivals->async_wait(asio::posix::descriptor_base::wait_read,
                                         std::move(handler));
                } else {
                    socket.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
                }
            },
            asio::experimental::deferred);
    }
    // take() would give something now, without I/O.
    bool ready() const { return protocol_.ready(); }
    // The payload size of the text or binary message take() would give, 0 for anything else.
    std::size_t ready_size() const { return protocol_.ready_size(); }
    // Every byte the host has sent so far: anything that arrives is a sign of life.
    std::uint64_t bytes_received() const { return protocol_.bytes_received(); }
    // take() would give the end of the session: a close message, the end of the stream or a
    // failure. Nothing can be sent any more once a close has arrived.
    bool end_arrived() const { return protocol_.end_arrived(); }
    // Precondition: ready(). A text, binary or close message, std::nullopt for the end of the
    // stream (the host ended TCP after a close), or the failure, which stays: every later take()
    // gives it again. The payload is valid until the next wait_ready() or poll().
    Result<std::optional<Message>> take() { return protocol_.take(); }

    // The handshake's and the lingering close's way to the bytes.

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
    net::Transport& transport() { return transport_; }

  private:
    asio::awaitable<Result<void>> send(Opcode opcode, std::span<const std::uint8_t> payload);
    asio::awaitable<Result<void>> send_in_place(Opcode opcode,
                                                std::span<std::uint8_t> frame_with_headroom,
                                                net::Transport::OnCancel on_cancel);
    asio::awaitable<Result<void>> write_unsent(net::Transport::OnCancel on_cancel);
    Result<bool> start_send(Opcode opcode, std::span<std::uint8_t> frame_with_headroom);
    // wait_ready() and poll(): one round of the protocol, run so that neither cancellation nor a
    // failed allocation can stop it half-way.
    asio::awaitable<void> advance(Wait wait);
    asio::awaitable<void> read_round(Wait wait);
    // Where arrival() waits, made at its first wait; nullptr when it cannot be made, and
    // arrival() waits on the socket itself.
    asio::posix::stream_descriptor* arrivals_watch();
    // The payload copied behind free headroom, so that it can be masked without touching the
    // caller's bytes.
    std::span<std::uint8_t> copied(std::span<const std::uint8_t> payload);

    net::Transport transport_;
    ReadBuffer buffer_;
    ClientProtocol protocol_;
    MaskKeys mask_keys_;
    std::vector<std::uint8_t> outgoing_;  // a frame being built from a payload that is not ours
    // The last round stopped because nothing more had arrived, the TLS engine included: only the
    // socket's becoming readable brings more.
    bool drained_ = false;
    // The socket's readability alone (watch_alone), for arrival(). A wait on the socket itself
    // arms everything its registration watches, and once any write has waited that includes
    // room to write, which a socket nearly always has: every wait would wake the loop once for
    // nothing.
    net::LoneWatch arrivals_{EPOLLIN};
    // A frame is being written: a round that runs meanwhile may not write one of its own.
    bool sending_ = false;
    bool replies_stopped_ = false;
    // What start_send() left of its frame for finish_send().
    asio::const_buffer unsent_;
    // A frame may have gone out in part (a write failed, or was abandoned): nothing more can be
    // sent in that stream.
    bool write_failed_ = false;
};

}  // namespace korvex::ws
