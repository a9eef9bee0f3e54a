#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "ws/hang_up_watch.hpp"

namespace korvex::ws {

// One recv(2) that never waits: what has arrived, or asio::error::would_block. Reading only what
// is already there is what lets a receive be abandoned at any moment without losing a byte.
std::size_t receive_available(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                              asio::error_code& error);

// A failed socket or TLS operation as the client reports it: "IO error: <description> (os error
// <n>)", or "TLS error: <OpenSSL's reason>".
Error transport_failure(const asio::error_code& error);

// The layer TLS reads and writes through: the TCP socket, with synchronous reads that never
// block (so the TLS engine can be drained without waiting) and synchronous writes that always
// complete (the engine's own output, e.g. a key update answer, must never be cut short).
class TcpUnderTls {
  public:
    using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;
    using executor_type = asio::ip::tcp::socket::executor_type;

    explicit TcpUnderTls(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_; }
    const lowest_layer_type& lowest_layer() const { return socket_; }
    asio::ip::tcp::socket& socket() { return socket_; }

    template <typename MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, asio::error_code& error) {
        return receive_available(socket_, *asio::buffer_sequence_begin(buffers), error);
    }
    template <typename ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, asio::error_code& error) {
        return socket_.write_some(buffers, error);
    }
    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    asio::ip::tcp::socket socket_;
};

// A TLS session: its context outlives its stream.
struct TlsSession {
    TlsSession(asio::ip::tcp::socket socket, asio::ssl::context tls_context)
        : context(std::move(tls_context)), stream(std::move(socket), context) {}

    asio::ssl::context context;
    asio::ssl::stream<TcpUnderTls> stream;
};

// The byte stream under the WebSocket protocol: a TCP socket, or TLS over one.
class Transport {
  public:
    explicit Transport(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
    explicit Transport(std::unique_ptr<TlsSession> tls) : stream_(std::move(tls)) {}

    // Bytes that have already arrived (decrypted, for TLS), without waiting: a count above zero,
    // or an error: asio::error::would_block when nothing is there (and, for TLS, nothing is left
    // buffered inside the engine either), asio::error::eof for an orderly end, another error.
    std::size_t read_available(std::span<std::uint8_t> into, asio::error_code& error);

    // Completes when the socket is readable. Consumes nothing, so it is safe to abandon.
    asio::awaitable<asio::error_code> wait_readable();

    // Completes when the peer has ended its side of the stream or the connection has failed,
    // whatever waits unread before that; or with the error that kept it from watching, or
    // operation_aborted when cancelled.
    asio::awaitable<asio::error_code> wait_peer_end();

    // One write that never waits, over plain TCP: the count the kernel took (asio::error::
    // would_block when none). Over TLS it takes nothing and says would_block: TLS writes go
    // through write().
    std::size_t write_now(asio::const_buffer bytes, asio::error_code& error);

    // Writes every byte, in one write call unless the kernel takes less. Once started it
    // completes whole even when the awaiting coroutine is cancelled: a frame cut in half would
    // corrupt the stream for good. Only abandon() stops it, and the stream with it.
    asio::awaitable<asio::error_code> write(asio::const_buffer bytes);
    // Every byte the peer has taken so far: a write that waits long and moves this does not
    // wait for nothing.
    std::uint64_t bytes_taken() const { return bytes_taken_; }
    // Stops every operation under way on the socket, a write half done included: for a session
    // that ends while the host takes nothing. Nothing may be written after it.
    void abandon();

    asio::ip::tcp::socket& socket();

  private:
    std::variant<asio::ip::tcp::socket, std::unique_ptr<TlsSession>> stream_;
    std::optional<HangUpWatch> peer_end_;
    std::uint64_t bytes_taken_ = 0;
};

}  // namespace korvex::ws
