/*
 * Runs the client side of a TLS handshake over a connected socket. Every call builds a new context
 * from the default trust store and the operator's files, then hands it and the socket to a
 * session, which owns both from there on. The expected peer is set before the first step, so that
 * the certificate check covers it. The steps never block: the coroutine waits on the socket
 * between them until one succeeds or fails.
 */
#include "net/tls_handshake.hpp"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <string>
#include <tuple>

#include "net/await_tuple.hpp"
#include "net/default_trust.hpp"
#include "net/tls_credentials.hpp"
#include "ws/url.hpp"
#include "ws/ws_error.hpp"

namespace korvex::net {
namespace {

bool is_ip_literal(const std::string& name) {
    asio::error_code error;
    asio::ip::make_address(name, error);
    return !error;
}

Result<SslContext> client_context(const TlsFiles& files) {
    // tls_setup_failure() reports the oldest queued error, so one left by earlier work would be
    // named as the cause here.
    ERR_clear_error();
    SslContext context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* native = context.get();
    // TLS 1.0 and 1.1 are broken; renegotiation is never needed by a WebSocket client.
    if (native == nullptr || SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        return std::unexpected(tls_setup_failure());
    }
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    trust_default_store(native);
    if (auto trusted = trust_extra_cas(native, files); !trusted) {
        return std::unexpected(std::move(trusted.error()));
    }
    if (auto shown = use_client_certificate(native, files); !shown) {
        return std::unexpected(std::move(shown.error()));
    }
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    // An OpenSSL client otherwise carries on with a chain that failed verification; the null
    // callback leaves OpenSSL's verdict as it is.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    return context;
}

Result<void> expect_peer(SSL* ssl, const std::string& name) {
    // An address is only matched against the certificate, since SNI does not allow literal
    // addresses. A name needs both calls: SNI lets the host choose its certificate, SSL_set1_host
    // has it checked. Brackets must be gone by now, as "::1" parses as an address and "[::1]" does
    // not.
    const bool named = is_ip_literal(name)
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                                 SSL_set1_host(ssl, name.c_str()) == 1;
    if (!named) {
        return std::unexpected(ws::tls_error(Error::plain("cannot set the expected host name")));
    }
    return {};
}

Error handshake_failure(const asio::error_code& error, SSL* ssl) {
    if (error.category() == tls_category()) {
        Error detail = Error::plain(error.message());
        const long verification = SSL_get_verify_result(ssl);
        if (verification != X509_V_OK) {
            detail.causes.emplace_back(X509_verify_cert_error_string(verification));
        }
        return ws::tls_error(detail);
    }
    // The peer closed before the handshake was done; transport_failure() would report this as an
    // IO error.
    if (error == asio::error::eof) {
        return ws::tls_error(Error::plain("unexpected eof while reading"));
    }
    return transport_failure(error);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TlsSession>>> tls_handshake(asio::ip::tcp::socket socket,
                                                                   const std::string& host,
                                                                   const TlsFiles& files) {
    auto context = client_context(files);
    if (!context) {
        co_return std::unexpected(context.error());
    }
    auto tls = TlsSession::open(std::move(socket), std::move(*context));
    if (!tls) {
        co_return std::unexpected(tls.error());
    }
    SSL* ssl = (*tls)->ssl();
    if (auto named = expect_peer(ssl, std::string(ws::without_brackets(host))); !named) {
        co_return std::unexpected(named.error());
    }
    for (;;) {
        asio::error_code error = (*tls)->handshake_step();
        if (!error) {
            // The last records may still be queued; the session's next read or write flushes them
            // first.
            break;
        }
        if (error != asio::error::would_block) {
            co_return std::unexpected(handshake_failure(error, ssl));
        }
        // The records the socket did not take go first; then the host's answer is awaited.
        while (!(*tls)->flush(error) && !error) {
            // No error but bytes left over: of 500 queued the kernel took 300, say, and the other
            // 200 need a writable socket.
            std::tie(error) = co_await (*tls)->socket().async_wait(
                asio::ip::tcp::socket::wait_write, kAwaitTuple);
            if (error) {
                break;
            }
        }
        if (!error) {
            std::tie(error) =
                co_await (*tls)->socket().async_wait(asio::ip::tcp::socket::wait_read, kAwaitTuple);
        }
        if (error) {
            co_return std::unexpected(transport_failure(error));
        }
    }
    // Setting up the trust store and the handshake itself leave freed memory all over the heap
    // (the bundle read while indexing it, certificates parsed and dropped): its pages go back to
    // the kernel now, instead of staying dirty for the session's life.
    ::malloc_trim(0);
    co_return std::move(*tls);
}

}  // namespace korvex::net
