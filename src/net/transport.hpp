#pragma once

#include <openssl/types.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "net/hang_up_watch.hpp"

namespace korvex::net {

// One recv(2) that never waits: what has arrived, or asio::error::would_block. Reading only what
// is already there is what lets a receive be abandoned at any moment without losing a byte.
std::size_t receive_available(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                              asio::error_code& error);

// OpenSSL's failures, described by OpenSSL's reason text.
const std::error_category& tls_category();
// The error code of an OpenSSL failure (a code from its error queue, ERR_get_error()).
asio::error_code tls_error_code(unsigned long openssl_error);

// "TLS error: <OpenSSL's reason>" for the failure first in OpenSSL's error queue.
Error tls_setup_failure();

// A failed socket or TLS operation as the client reports it: "IO error: <description> (os error
// <n>)", or "TLS error: <OpenSSL's reason>".
Error transport_failure(const asio::error_code& error);

struct SslContextFree {
    void operator()(SSL_CTX* context) const;
};
struct SslFree {
    void operator()(SSL* ssl) const;
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

// TLS driven right on the TCP socket: OpenSSL reads the socket itself, without waiting, and
// hands its records to the socket through a small queue of ours, so that no TLS operation ever
// waits for the socket to take bytes. Records are queued only when the kernel's send buffer is
// full: one record of application data at most (the writer waits for the queue to empty before
// it hands the engine more), plus whatever the engine itself must answer meanwhile (a key
// update). Nothing else buffers beside OpenSSL's own record buffers.
class TlsSession {
  public:
    // The session over the connected socket, ready for the client's handshake.
    static Result<std::unique_ptr<TlsSession>> open(asio::ip::tcp::socket socket,
                                                    SslContext context);

    SSL* ssl() const { return ssl_.get(); }
    asio::ip::tcp::socket& socket() { return socket_; }

    // One step of the client's handshake: done (no error), would_block (the engine waits for
    // the host's bytes, once the queue is flushed), or the failure.
    asio::error_code handshake_step();
    // Decrypted bytes, the queue flushed first as far as the socket takes it: a count above
    // zero; or would_block when the engine has nothing left and the socket nothing either, eof
    // for the host's close_notify or a TCP end without one, another error.
    std::size_t read(std::span<std::uint8_t> into, asio::error_code& error);
    // At most one record of `bytes` encrypted and handed to the socket: the count taken, or
    // would_block without taking any while earlier records still wait in the queue.
    std::size_t write(asio::const_buffer bytes, asio::error_code& error);
    // Hands queued records to the socket without waiting: true once none wait, false while the
    // socket takes no more; the socket's error.
    bool flush(asio::error_code& error);
    bool queued() const { return !unsent_.empty(); }
    // Encrypted bytes the kernel has taken so far.
    std::uint64_t bytes_sent() const { return bytes_sent_; }

    // For the engine's own calls (its BIO): never wait, never refuse bytes.
    int receive_for_engine(std::span<std::uint8_t> into, bool& would_block);
    int send_for_engine(std::span<const std::uint8_t> bytes);

  private:
    TlsSession(asio::ip::tcp::socket socket, SslContext context)
        : socket_(std::move(socket)), context_(std::move(context)) {}
    // A failed operation's error code: would_block, eof, or the failure.
    asio::error_code failure_of(int result);

    asio::ip::tcp::socket socket_;
    SslContext context_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::vector<std::uint8_t> unsent_;  // records the kernel has not taken yet, in order
    std::uint64_t bytes_sent_ = 0;
    int socket_errno_ = 0;  // the socket's error behind the engine's last failure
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

    // What the socket must become before read_available() can give more after a would_block:
    // readable, or over TLS writable while the engine's own answer waits for the socket.
    asio::socket_base::wait_type input_wait() const;
    // Completes when the socket is as input_wait() says. Consumes nothing, so it is safe to
    // abandon.
    asio::awaitable<asio::error_code> wait_for_input();

    // Completes when the peer has ended its side of the stream or the connection has failed,
    // whatever waits unread before that; or with the error that kept it from watching, or
    // operation_aborted when cancelled.
    asio::awaitable<asio::error_code> wait_peer_end();

    // One write that never waits: the count taken (asio::error::would_block when none). Over TCP
    // the kernel took them; over TLS they are encrypted, and output_pending() says whether their
    // records still wait for the socket, which write() then waits for.
    std::size_t write_now(asio::const_buffer bytes, asio::error_code& error);
    bool output_pending() const;

    // What a write does when the awaiting coroutine is cancelled while it waits for the socket.
    enum class OnCancel {
        // Goes on to its end: only abandon() stops it, and the stream with it.
        finish,
        // Stops at that wait with operation_aborted, nothing cut: `rest` and, over TLS, the
        // records still queued hold what is left, and a later write goes on from there.
        pause,
    };
    // Writes every byte of `rest`, which shrinks as the kernel takes them, and over TLS every
    // record still queued. A frame cut in half would corrupt the stream for good, so it never
    // stops half-way through a write of its own: see OnCancel.
    asio::awaitable<asio::error_code> write(asio::const_buffer& rest, OnCancel on_cancel);
    // Every byte the peer's side has taken so far (over TLS, the encrypted bytes): a write that
    // waits long and moves this does not wait for nothing.
    std::uint64_t bytes_taken() const;
    // Bytes written to the socket that the peer has not acknowledged yet, unsent ones included
    // (SIOCOUTQ); std::nullopt when the socket cannot tell.
    std::optional<std::size_t> unacknowledged();
    // Every byte the peer has acknowledged so far, in bytes_taken()'s terms: it grows while the
    // peer takes our bytes, however slowly, even when none of ours waits to be written.
    std::optional<std::uint64_t> bytes_acknowledged();
    // Stops every operation under way on the socket, a write half done included: for a session
    // that ends while the host takes nothing. Nothing may be written after it.
    void abandon();

    asio::ip::tcp::socket& socket();

  private:
    std::variant<asio::ip::tcp::socket, std::unique_ptr<TlsSession>> stream_;
    std::optional<HangUpWatch> peer_end_;
    std::uint64_t bytes_taken_ = 0;
    bool writing_ = false;  // write() is under way, and flushes the TLS queue
};

}  // namespace korvex::net
