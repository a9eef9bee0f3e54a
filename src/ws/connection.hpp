#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "ws/channel.hpp"
#include "ws/frame.hpp"
#include "ws/message.hpp"

namespace korvex::ws {

// Lookup, TCP connection, TLS and the opening handshake together may take this long; then the
// attempt fails naming the step it was in: "IO error: TCP connect timed out: Connection timed
// out (os error 110)" (or name lookup, TLS handshake, WebSocket handshake).
inline constexpr std::chrono::seconds kSetUpLimit{30};

// An open WebSocket connection: the socket (plain TCP or TLS) and its one read buffer. Move-only;
// closing happens when it is destroyed. Use it through the two halves split() gives.
class Connection {
  public:
    explicit Connection(std::unique_ptr<Channel> channel);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Both ways still work: neither side has closed, and no read or write has failed.
    bool open() const;

  private:
    friend std::pair<class Sender, class Receiver> split(Connection& connection);
    // lingering_close.hpp: takes the channel over for a close that outlives the session.
    friend void close_lingering(Connection connection, std::span<const std::uint8_t> close_payload);
    std::unique_ptr<Channel> channel_;
};

// Connects to a ws:// or wss:// URL and completes the opening handshake, all within kSetUpLimit.
// When the environment names an HTTP proxy for the URL (proxy_for), the connection runs through a
// CONNECT tunnel, and the proxy's time counts against the same limit.
// Bytes the host sent right behind its handshake response are kept as the first frame bytes.
asio::awaitable<Result<Connection>> connect(std::string_view url);

// The sending half: a light view on the Connection, valid while the Connection lives.
class Sender {
  public:
    // One final unfragmented frame, masked with a fresh key from the CSPRNG, written with one
    // write call; completes when every byte is written to the socket.
    asio::awaitable<Result<void>> send(MessageKind kind, std::span<const std::uint8_t> payload);
    // Zero-copy binary send: frame_with_headroom[0 .. kMaxClientFrameHeader) is free headroom and
    // the payload follows it. The header goes into the tail of the headroom and the payload is
    // masked in place (the caller's bytes are clobbered); one write of header and payload.
    asio::awaitable<Result<void>> send_binary_in_place(std::span<std::uint8_t> frame_with_headroom);
    // send_binary_in_place in two steps: true when the whole frame went out at once, without
    // waiting; otherwise finish_send() writes the rest (and only it: nothing else is sent
    // meanwhile).
    Result<bool> start_binary_in_place(std::span<std::uint8_t> frame_with_headroom);
    asio::awaitable<Result<void>> finish_send();
    // A ping with an empty payload, written like any frame.
    asio::awaitable<Result<void>> ping();
    // Whether a frame is being written now (the caller's own, or a pong or close reply).
    bool sending() const;
    // Bytes the host has taken of everything sent so far.
    std::uint64_t bytes_taken() const;
    // Stops a send the host takes nothing of, and with it the connection: nothing may be sent
    // after it. For a session that ends while a send waits.
    void abandon();

  private:
    friend std::pair<Sender, class Receiver> split(Connection& connection);
    explicit Sender(Channel& channel) : channel_(&channel) {}
    Channel* channel_;
};

// The receiving half: a light view on the Connection, valid while the Connection lives.
class Receiver {
  public:
    // Completes when take() has something to give: a whole message, a failure or the end of the
    // stream; or, not ready() yet, once it has done a bounded amount of work (64 pings or pongs,
    // 256 KiB read), so that a flooding host leaves the caller time for its other source.
    // Never fails, and abandoning it at any point (cancellation, e.g. by losing a race
    // under `||`) loses nothing: bytes read stay in the Connection's buffer, and a pong or close
    // reply it has begun writing is written whole. Pings are answered with pongs from inside it,
    // pongs are dropped, neither is handed out.
    asio::awaitable<void> wait_ready();
    // The same without ever waiting for the host: reads what has already arrived (answering
    // pings, within the same bound) and returns, ready() or not. For a caller that serves another
    // source between waits, so that a host message cannot be left unread behind a source that is
    // never idle.
    asio::awaitable<void> poll();
    // Completes once the host has ended its stream or the connection has failed, without reading
    // it (end_arrived() then holds), or when cancelled. For a caller that has stopped reading the host,
    // so that TCP holds it back: the end is seen even behind unread bytes.
    asio::awaitable<void> wait_peer_end();
    // For a caller that waits for the host beside other sources, after poll() left it not
    // ready(): an operation (asio's deferred form, void(asio::error_code)) that completes once
    // the host may have sent more, which poll() then reads: at once when the last look stopped
    // before reading all that had arrived, otherwise when the socket becomes readable. It starts
    // no coroutine and reads nothing, so abandoning it loses nothing.
    auto arrival() { return channel_->arrival(); }
    // take() would give something now, without I/O.
    bool ready() const;
    // The payload size of the text or binary message take() would give, 0 for anything else.
    std::size_t ready_size() const;
    // Every byte the host has sent so far: anything that arrives is a sign of life.
    std::uint64_t bytes_received() const;
    // take() would give the end of the session: a close message, the end of the stream or a
    // failure. Nothing can be sent any more once a close has arrived.
    bool end_arrived() const;
    // Precondition: ready(). A text, binary or close message, std::nullopt for the end of the
    // stream (the host ended TCP after a close), or the failure, which stays: every later take()
    // gives it again. The payload is valid until the next wait_ready() or poll().
    Result<std::optional<Message>> take();

  private:
    friend std::pair<Sender, Receiver> split(Connection& connection);
    explicit Receiver(Channel& channel) : channel_(&channel) {}
    Channel* channel_;
};

std::pair<Sender, Receiver> split(Connection& connection);

}  // namespace korvex::ws
