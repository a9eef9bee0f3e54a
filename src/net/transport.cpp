#include "net/transport.hpp"

#include <linux/sockios.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <string>
#include <tuple>

#include "base/sys.hpp"
#include "net/await_tuple.hpp"
#include "ws/ws_error.hpp"

namespace korvex::net {
namespace {

// No cancellation slot: the write goes on to its end whatever happens to the awaiting coroutine.
auto whole_write() {
    return asio::experimental::as_tuple(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// One send(2) that never waits and raises no SIGPIPE: the count the kernel took, 0 when it took
// none, -1 with errno for a failure.
ssize_t send_available(int fd, asio::const_buffer bytes) {
    for (;;) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// SSL_get_error() reads the error queue: what an earlier call left there must not pass for the
// next operation's failure. Looked at first, since emptying a queue that is empty costs more
// than one record's bookkeeping.
void clear_stale_errors() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

// The engine's BIO: the session's socket, read without waiting, written through its queue.
TlsSession& session_of(BIO* bio) {
    return *static_cast<TlsSession*>(BIO_get_data(bio));
}

int engine_reads(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    bool would_block = false;
    const int received = session_of(bio).receive_for_engine(
        {reinterpret_cast<std::uint8_t*>(into), static_cast<std::size_t>(size)}, would_block);
    if (would_block) {
        BIO_set_retry_read(bio);
    }
    return received;
}

int engine_writes(BIO* bio, const char* bytes, int size) {
    BIO_clear_retry_flags(bio);
    return session_of(bio).send_for_engine(
        {reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size)});
}

long engine_controls(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // Every record is in the socket or the queue as soon as it is written: nothing to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int engine_opens(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    // Made once and kept for the life of the process, as OpenSSL's own methods are.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls socket");
        if (made != nullptr) {
            BIO_meth_set_read(made, engine_reads);
            BIO_meth_set_write(made, engine_writes);
            BIO_meth_set_ctrl(made, engine_controls);
            BIO_meth_set_create(made, engine_opens);
        }
        return made;
    }();
    return method;
}

}  // namespace

const std::error_category& tls_category() {
    // An OpenSSL error code, described by OpenSSL's reason text.
    class TlsCategory : public std::error_category {
      public:
        const char* name() const noexcept override { return "tls"; }
        std::string message(int value) const override {
            const char* reason = ERR_reason_error_string(static_cast<unsigned long>(value));
            return reason != nullptr ? reason : "TLS failure";
        }
    };
    static const TlsCategory category;
    return category;
}

asio::error_code tls_error_code(unsigned long openssl_error) {
    return {static_cast<int>(openssl_error), tls_category()};
}

Error tls_setup_failure() {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return ws::tls_error(Error::plain(reason != nullptr ? reason : "cannot set up TLS"));
}

Error transport_failure(const asio::error_code& error) {
    if (error.category() == tls_category()) {
        return ws::tls_error(Error::plain(error.message()));
    }
    if (error.category() == asio::system_category()) {
        return ws::io_error(error.value());
    }
    return ws::io_error(std::string_view(error.message()));
}

void SslContextFree::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

void SslFree::operator()(SSL* ssl) const {
    SSL_free(ssl);
}

Result<std::unique_ptr<TlsSession>> TlsSession::open(asio::ip::tcp::socket socket,
                                                     SslContext context) {
    ERR_clear_error();
    std::unique_ptr<TlsSession> session(new TlsSession(std::move(socket), std::move(context)));
    session->ssl_.reset(SSL_new(session->context_.get()));
    BIO* bio = socket_method() != nullptr ? BIO_new(socket_method()) : nullptr;
    if (!session->ssl_ || bio == nullptr) {
        BIO_free(bio);
        return std::unexpected(tls_setup_failure());
    }
    BIO_set_data(bio, session.get());
    SSL_set_bio(session->ssl(), bio, bio);
    // A record is written whole before the next starts, and a write retried after a would_block
    // may come from a buffer that has moved with the rest of the frame.
    SSL_set_mode(session->ssl(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // As much as has arrived in one read, not a record's header and body in two.
    SSL_set_read_ahead(session->ssl(), 1);
    SSL_set_connect_state(session->ssl());
    return session;
}

int TlsSession::receive_for_engine(std::span<std::uint8_t> into, bool& would_block) {
    asio::error_code error;
    const std::size_t received =
        receive_available(socket_, asio::mutable_buffer(into.data(), into.size()), error);
    if (error == asio::error::eof) {
        return 0;
    }
    if (error) {
        would_block = error == asio::error::would_block;
        socket_errno_ = would_block ? 0 : error.value();
        return -1;
    }
    return static_cast<int>(received);
}

int TlsSession::send_for_engine(std::span<const std::uint8_t> bytes) {
    // Behind queued records, or what the kernel does not take now: queued, so that the engine
    // never sees a record cut short.
    std::size_t taken = 0;
    if (unsent_.empty()) {
        const ssize_t sent =
            send_available(socket_.native_handle(), asio::buffer(bytes.data(), bytes.size()));
        if (sent < 0) {
            socket_errno_ = errno;
            return -1;
        }
        taken = static_cast<std::size_t>(sent);
        bytes_sent_ += taken;
    }
    unsent_.insert(unsent_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end());
    return static_cast<int>(bytes.size());
}

bool TlsSession::flush(asio::error_code& error) {
    error.clear();
    if (unsent_.empty()) {
        return true;
    }
    const ssize_t sent = send_available(socket_.native_handle(), asio::buffer(unsent_));
    if (sent < 0) {
        error = asio::error_code(errno, asio::system_category());
        return false;
    }
    bytes_sent_ += static_cast<std::size_t>(sent);
    unsent_.erase(unsent_.begin(), unsent_.begin() + sent);
    if (!unsent_.empty()) {
        return false;
    }
    // Seldom needed, and then for a moment: the memory goes back with the records.
    unsent_.shrink_to_fit();
    return true;
}

asio::error_code TlsSession::failure_of(int result) {
    switch (SSL_get_error(ssl(), result)) {
        case SSL_ERROR_WANT_READ:
        // Never from this BIO, which takes every record; waiting for bytes is then still right.
        case SSL_ERROR_WANT_WRITE:
            return asio::error::would_block;
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        case SSL_ERROR_SYSCALL:
            if (socket_errno_ != 0) {
                return {std::exchange(socket_errno_, 0), asio::system_category()};
            }
            break;
        default:
            break;
    }
    // A TCP end without close_notify: SSL_ERROR_SYSCALL with nothing queued (what this OpenSSL
    // gives on a read), or the SSL error "unexpected eof while reading" (what OpenSSL documents
    // for 3.0 on); either is the end of the stream, as it would be over plain TCP.
    const unsigned long code = ERR_get_error();
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::error::eof;
    }
    return code != 0 ? tls_error_code(code) : asio::error::eof;
}

asio::error_code TlsSession::handshake_step() {
    clear_stale_errors();
    const int result = SSL_do_handshake(ssl());
    return result == 1 ? asio::error_code() : failure_of(result);
}

std::size_t TlsSession::read(std::span<std::uint8_t> into, asio::error_code& error) {
    if (!flush(error) && error) {
        return 0;
    }
    clear_stale_errors();
    std::size_t size = 0;
    const int result = SSL_read_ex(ssl(), into.data(), into.size(), &size);
    error = result == 1 ? asio::error_code() : failure_of(result);
    return size;
}

std::size_t TlsSession::write(asio::const_buffer bytes, asio::error_code& error) {
    if (!flush(error)) {
        if (!error) {
            error = asio::error::would_block;
        }
        return 0;
    }
    clear_stale_errors();
    std::size_t size = 0;
    const int result = SSL_write_ex(ssl(), bytes.data(), bytes.size(), &size);
    error = result == 1 ? asio::error_code() : failure_of(result);
    return size;
}

std::size_t receive_available(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                              asio::error_code& error) {
    error.clear();
    if (into.size() == 0) {
        return 0;
    }
    for (;;) {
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
    if (auto* socket = std::get_if<asio::ip::tcp::socket>(&stream_)) {
        return receive_available(*socket, asio::mutable_buffer(into.data(), into.size()), error);
    }
    // SSL_read gives what the engine has decrypted, reading the socket when it needs more; it
    // says would_block only once neither holds a byte of a whole record.
    return std::get<std::unique_ptr<TlsSession>>(stream_)->read(into, error);
}

asio::socket_base::wait_type Transport::input_wait() const {
    const auto* tls = std::get_if<std::unique_ptr<TlsSession>>(&stream_);
    // Records of the engine's own (a key update's answer) that the socket did not take are
    // flushed by the next read, once the socket can take them, unless a write is at it already.
    if (tls != nullptr && (*tls)->queued() && !writing_) {
        return asio::socket_base::wait_write;
    }
    return asio::socket_base::wait_read;
}

asio::awaitable<asio::error_code> Transport::wait_for_input() {
    auto [error] = co_await socket().async_wait(input_wait(), kAwaitTuple);
    co_return error;
}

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

std::size_t Transport::write_now(asio::const_buffer bytes, asio::error_code& error) {
    if (bytes.size() == 0) {
        error = asio::error::would_block;
        return 0;
    }
    if (auto* tls = std::get_if<std::unique_ptr<TlsSession>>(&stream_)) {
        return (*tls)->write(bytes, error);
    }
    const ssize_t sent =
        send_available(std::get<asio::ip::tcp::socket>(stream_).native_handle(), bytes);
    if (sent <= 0) {
        error =
            sent == 0 ? asio::error::would_block : asio::error_code(errno, asio::system_category());
        return 0;
    }
    error.clear();
    bytes_taken_ += static_cast<std::size_t>(sent);
    return static_cast<std::size_t>(sent);
}

bool Transport::output_pending() const {
    const auto* tls = std::get_if<std::unique_ptr<TlsSession>>(&stream_);
    return tls != nullptr && (*tls)->queued();
}

asio::awaitable<asio::error_code> Transport::write(asio::const_buffer& rest, OnCancel on_cancel) {
    writing_ = true;
    auto* tls = std::get_if<std::unique_ptr<TlsSession>>(&stream_);
    // Piece by piece, so that what the peer takes is counted as it goes; over TLS each record is
    // in the socket before the next is made.
    asio::error_code error;
    for (;;) {
        const bool flushed = tls == nullptr || (*tls)->flush(error);
        if (error || (flushed && rest.size() == 0)) {
            break;
        }
        std::size_t size = 0;
        if (flushed) {
            size = write_now(rest, error);
            rest += size;
            if (error && error != asio::error::would_block) {
                break;
            }
        }
        if (size == 0) {
            if (on_cancel == OnCancel::finish) {
                std::tie(error) =
                    co_await socket().async_wait(asio::socket_base::wait_write, whole_write());
            } else if ((co_await asio::this_coro::cancellation_state).cancelled() !=
                       asio::cancellation_type::none) {
                error = asio::error::operation_aborted;
            } else {
                std::tie(error) =
                    co_await socket().async_wait(asio::socket_base::wait_write, kAwaitTuple);
            }
            if (error) {
                break;
            }
        }
    }
    writing_ = false;
    co_return error;
}

std::uint64_t Transport::bytes_taken() const {
    if (const auto* tls = std::get_if<std::unique_ptr<TlsSession>>(&stream_)) {
        return (*tls)->bytes_sent();
    }
    return bytes_taken_;
}

std::optional<std::size_t> Transport::unacknowledged() {
    int queued = 0;
    const sys::Outcome asked = sys::real().ioctl(socket().native_handle(), SIOCOUTQ, &queued);
    if (!asked || queued < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(queued);
}

std::optional<std::uint64_t> Transport::bytes_acknowledged() {
    const std::optional<std::size_t> outstanding = unacknowledged();
    const std::uint64_t taken = bytes_taken();
    if (!outstanding || *outstanding > taken) {
        return std::nullopt;
    }
    return taken - *outstanding;
}

void Transport::abandon() {
    asio::error_code ignored;
    socket().cancel(ignored);
}

asio::ip::tcp::socket& Transport::socket() {
    if (auto* socket = std::get_if<asio::ip::tcp::socket>(&stream_)) {
        return *socket;
    }
    return std::get<std::unique_ptr<TlsSession>>(stream_)->socket();
}

}  // namespace korvex::net
