// TlsSession against an OpenSSL server the test drives by hand on the other end of a loopback
// connection, both sides non-blocking in one thread: what the client's queue does while the
// kernel takes no more, what stays inside the engine, and how the peer's end reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "net/transport.hpp"

namespace korvex::net {
namespace {

using asio::ip::tcp;

// A self-signed P-256 certificate and its key for the server; the client does not verify.
SslContext server_context() {
    SslContext context(SSL_CTX_new(TLS_server_method()));
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    SSL_CTX_use_certificate(context.get(), certificate);
    SSL_CTX_use_PrivateKey(context.get(), key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return context;
}

struct Ends {
    std::unique_ptr<TlsSession> client;
    SslContext server_tls;
    std::unique_ptr<SSL, SslFree> server;
    tcp::socket server_socket;
};

// A handshaken pair. The client's send buffer and the server's receive buffer are small when
// `small_buffers`, so that the kernel soon takes no more.
Ends connect_ends(asio::io_context& context, bool small_buffers) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (small_buffers) {
        acceptor.set_option(tcp::socket::receive_buffer_size(4096));
    }
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    if (small_buffers) {
        client.set_option(tcp::socket::send_buffer_size(4096));
    }
    tcp::socket server_socket = acceptor.accept();
    server_socket.non_blocking(true);

    SslContext client_context(SSL_CTX_new(TLS_client_method()));
    auto client_tls = TlsSession::open(std::move(client), std::move(client_context));
    EXPECT_TRUE(client_tls.has_value());
    SslContext server_tls = server_context();
    std::unique_ptr<SSL, SslFree> server(SSL_new(server_tls.get()));
    SSL_set_fd(server.get(), server_socket.native_handle());
    SSL_set_accept_state(server.get());

    bool client_done = false;
    bool server_done = false;
    for (int turn = 0; turn < 1000 && !(client_done && server_done); ++turn) {
        if (!client_done) {
            const asio::error_code error = (*client_tls)->handshake_step();
            EXPECT_TRUE(!error || error == asio::error::would_block) << error.message();
            client_done = !error;
        }
        if (!server_done) {
            server_done = SSL_do_handshake(server.get()) == 1;
        }
    }
    EXPECT_TRUE(client_done && server_done);
    return Ends{std::move(*client_tls), std::move(server_tls), std::move(server),
                std::move(server_socket)};
}

// Everything the server can read now.
void server_reads(Ends& ends, std::vector<std::uint8_t>& into) {
    std::uint8_t chunk[16384];
    std::size_t size = 0;
    while (SSL_read_ex(ends.server.get(), chunk, sizeof chunk, &size) == 1) {
        into.insert(into.end(), chunk, chunk + size);
    }
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<std::uint8_t>(index * 7 + index / 251);
    }
    return bytes;
}

TEST(TlsSession, records_the_kernel_did_not_take_are_queued_bounded_and_arrive_whole_in_order) {
    asio::io_context context;
    Ends ends = connect_ends(context, true);
    const std::vector<std::uint8_t> data = pattern(1 << 20);
    std::size_t taken = 0;
    // Writes until the kernel takes no more and the queue cannot be flushed: from then on the
    // client takes nothing, however often it is asked.
    asio::error_code error;
    while (!error) {
        ASSERT_LT(taken, data.size()) << "the socket never filled";
        taken += ends.client->write(asio::buffer(data.data() + taken, 3000), error);
    }
    ASSERT_EQ(error, asio::error::would_block) << error.message();
    EXPECT_TRUE(ends.client->queued());
    EXPECT_EQ(ends.client->write(asio::buffer(data.data() + taken, 3000), error), 0U);
    EXPECT_EQ(error, asio::error::would_block);

    // The server reads, the client flushes, until everything taken has arrived.
    std::vector<std::uint8_t> received;
    const std::uint64_t sent_before = ends.client->bytes_sent();
    for (int turn = 0; turn < 10000 && received.size() < taken; ++turn) {
        server_reads(ends, received);
        ends.client->flush(error);
        ASSERT_FALSE(error) << error.message();
    }
    EXPECT_FALSE(ends.client->queued());
    EXPECT_GT(ends.client->bytes_sent(), sent_before);
    ASSERT_EQ(received.size(), taken);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

TEST(TlsSession, bytes_inside_the_engine_are_read_before_it_says_would_block) {
    asio::io_context context;
    Ends ends = connect_ends(context, false);
    const std::vector<std::uint8_t> data = pattern(3 * 5000);
    // Three records, all in the client's socket before it reads.
    for (std::size_t offset = 0; offset < data.size(); offset += 5000) {
        std::size_t written = 0;
        ASSERT_EQ(SSL_write_ex(ends.server.get(), data.data() + offset, 5000, &written), 1);
    }
    pollfd readable{.fd = ends.client->socket().native_handle(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    ::usleep(50'000);  // the rest of what was sent on loopback

    std::vector<std::uint8_t> received;
    std::uint8_t small[700];
    asio::error_code error;
    bool socket_emptied_first = false;
    for (;;) {
        const std::size_t size = ends.client->read(std::span(small), error);
        if (error) {
            break;
        }
        received.insert(received.end(), small, small + size);
        std::uint8_t peek = 0;
        socket_emptied_first =
            socket_emptied_first ||
            ::recv(ends.client->socket().native_handle(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) < 0;
    }
    EXPECT_EQ(error, asio::error::would_block);
    // One read of the socket took every record: the rest came out of the engine alone.
    EXPECT_TRUE(socket_emptied_first);
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

TEST(TlsSession, the_peers_end_reads_as_the_end_of_the_stream_with_or_without_close_notify) {
    for (const bool close_notify : {true, false}) {
        SCOPED_TRACE(close_notify ? "close_notify, then FIN" : "FIN alone");
        asio::io_context context;
        Ends ends = connect_ends(context, false);
        if (close_notify) {
            SSL_shutdown(ends.server.get());
        }
        ends.server_socket.shutdown(tcp::socket::shutdown_send);
        pollfd readable{
            .fd = ends.client->socket().native_handle(), .events = POLLIN, .revents = 0};
        ASSERT_EQ(::poll(&readable, 1, 5000), 1);
        std::uint8_t buffer[100];
        asio::error_code error;
        for (int turn = 0; turn < 10; ++turn) {
            ends.client->read(std::span(buffer), error);
            if (error != asio::error::would_block) {
                break;
            }
        }
        EXPECT_EQ(error, asio::error::eof) << error.message();
    }
}

}  // namespace
}  // namespace korvex::net
