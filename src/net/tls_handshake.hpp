#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "net/connect_options.hpp"
#include "net/transport.hpp"

namespace korvex::net {

// TLS 1.2 or later over the connected socket: SNI with the host name, the chain verified against
// OpenSSL's default trust store (so SSL_CERT_FILE and SSL_CERT_DIR apply) plus the CA files and
// the client certificate of tls_credentials from `files` (read at every call, their errors as
// there), the certificate checked against the host name or IP address. `host` is as written in the
// URL (an IPv6 literal in brackets). Failures: "TLS error: <OpenSSL's reason>" (a host that refuses
// the client certificate: its alert, "tlsv13 alert certificate required"), the verification detail
// as a further cause; socket errors as "IO error: ...".
asio::awaitable<Result<std::unique_ptr<TlsSession>>> tls_handshake(asio::ip::tcp::socket socket,
                                                                   const std::string& host,
                                                                   const TlsFiles& files);

}  // namespace korvex::net
