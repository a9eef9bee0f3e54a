/*
 * Carries bytes over a stream that is either a plain TCP socket or a TLS session, and gives both
 * the same error codes. Reading is split in two: read_available takes what is there without
 * blocking, and wait_readable suspends once that reports would_block. Writing has a matching
 * immediate attempt, write_now, for plain sockets only, and an awaited write for both kinds. Both
 * add to bytes_taken_ as bytes are accepted, and the waits and abandon work on the TCP socket
 * underneath.
 */
#include "ws/transport.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <tuple>

#include "ws/await_tuple.hpp"
#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

// No cancellation slot: the write goes on to its end whatever happens to the awaiting coroutine.
auto whole_write() {
    return asio::experimental::as_tuple(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

Error transport_failure(const asio::error_code& error) {
    if (error.category() == asio::error::get_ssl_category()) {
        // OpenSSL returns null for a code it has no text for; the category's own message stands in
        // then.
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
        return tls_error(Error::plain(reason != nullptr ? reason : error.message()));
    }
    // System errors keep their number; others, such as asio's eof, have no errno behind them and
    // are passed on as text.
    if (error.category() == asio::system_category()) {
        return io_error(error.value());
    }
    return io_error(std::string_view(error.message()));
}

std::size_t receive_available(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                              asio::error_code& error) {
    error.clear();
    // recv with no room would return 0, which below means that the host has closed.
    if (into.size() == 0) {
        return 0;
    }
    for (;;) {
        // MSG_DONTWAIT keeps this one call from blocking, whatever mode the socket itself is in.
        const ssize_t received =
            ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
        if (received > 0) {
            return static_cast<std::size_t>(received);
        }
        if (received == 0) {
            error = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            error = asio::error::would_block;
        } else {
            error = asio::error_code(errno, asio::system_category());
        }
        return 0;
    }
}

std::size_t Transport::read_available(std::span<std::uint8_t> into, asio::error_code& error) {
    const asio::mutable_buffer buffer(into.data(), into.size());
    if (auto* socket = std::get_if<asio::ip::tcp::socket>(&stream_)) {
        return receive_available(*socket, buffer, error);
    }
    auto& tls = *std::get<std::unique_ptr<TlsSession>>(stream_);
    // The engine returns what it has decrypted; when it needs more it reads through TcpUnderTls,
    // which reports would_block only once the engine has used up every byte it was given.
    const std::size_t size = tls.stream.read_some(buffer, error);
    // Bytes in hand count as success, even if an error came with them, so the caller gets to use
    // them first.
    if (size > 0) {
        error.clear();
    } else if (error == asio::ssl::error::stream_truncated) {
        // The host closed TCP without a TLS close_notify: for the WebSocket layer it is the
        // same end of stream as a plain socket's.
        error = asio::error::eof;
    }
    return size;
}

// Watches the TCP socket, also under TLS, where bytes already decrypted inside the engine do not
// make it readable. Read until would_block before waiting, or such bytes could sit unnoticed.
asio::awaitable<asio::error_code> Transport::wait_readable() {
    auto [error] = co_await socket().async_wait(asio::ip::tcp::socket::wait_read, kAwaitTuple);
    co_return error;
}

// The watch is opened on the first call and kept for later ones. A wait that ends without the
// event is reported as operation_aborted; an empty error code means the event came.
asio::awaitable<asio::error_code> Transport::wait_peer_end() {
    if (!peer_end_) {
        Result<HangUpWatch> watch =
            HangUpWatch::open(socket().get_executor(), socket().native_handle(), true);
        if (!watch) {
            co_return asio::error_code(errno, asio::system_category());
        }
        peer_end_.emplace(std::move(*watch));
    }
    if (!co_await peer_end_->wait()) {
        co_return asio::error::operation_aborted;
    }
    co_return asio::error_code();
}

// Under TLS, or with nothing to send, this returns 0 with would_block and leaves the stream
// untouched. The kernel may take only part: if it accepts 300 of 1000 bytes, 300 is returned and
// the other 700 remain the caller's to send.
std::size_t Transport::write_now(asio::const_buffer bytes, asio::error_code& error) {
    error = asio::error::would_block;
    auto* socket = std::get_if<asio::ip::tcp::socket>(&stream_);
    if (socket == nullptr || bytes.size() == 0) {
        return 0;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        const ssize_t sent = ::send(socket->native_handle(), bytes.data(), bytes.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            error.clear();
            bytes_taken_ += static_cast<std::size_t>(sent);
            return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = asio::error_code(errno, asio::system_category());
        }
        return 0;
    }
}

// The buffer is not copied here, so the caller must keep its bytes alive until this completes.
asio::awaitable<asio::error_code> Transport::write(asio::const_buffer bytes) {
    // Piece by piece, so that what the peer takes is counted as it goes.
    while (bytes.size() > 0) {
        std::size_t size = 0;
        asio::error_code error;
        if (auto* socket = std::get_if<asio::ip::tcp::socket>(&stream_)) {
            std::tie(error, size) = co_await socket->async_write_some(bytes, whole_write());
        } else {
            auto& tls = *std::get<std::unique_ptr<TlsSession>>(stream_);
            std::tie(error, size) = co_await tls.stream.async_write_some(bytes, whole_write());
        }
        // Counted before the error is looked at, so a piece that was partly taken still shows in
        // the total. Under TLS this is the size before encryption.
        bytes_taken_ += size;
        bytes += size;
        if (error) {
            co_return error;
        }
    }
    co_return asio::error_code();
}

// Ends outstanding operations on the socket with operation_aborted, including a write that ignores
// coroutine cancellation. The socket stays open.
void Transport::abandon() {
    asio::error_code ignored;
    socket().cancel(ignored);
}

// Under TLS this is the raw socket below the engine: fit for waiting, cancelling and options, but
// bytes sent or read through it directly would break the TLS stream.
asio::ip::tcp::socket& Transport::socket() {
    if (auto* socket = std::get_if<asio::ip::tcp::socket>(&stream_)) {
        return *socket;
    }
    return std::get<std::unique_ptr<TlsSession>>(stream_)->stream.next_layer().socket();
}

}  // namespace korvex::ws
