#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "base/error.hpp"
#include "net/connect_options.hpp"

// What the operator gives the TLS client besides OpenSSL's default store: CA certificates to trust
// and a client certificate to show. Each file is read anew at every connection as
// read_regular_file reads it (a regular file, never more than its limit, without waiting) and
// loaded from memory, so that OpenSSL never opens a path itself (it would wait on a FIFO).
namespace korvex::net {

// The largest CA file: Debian's whole bundle of public CAs is about 220 KiB.
inline constexpr std::size_t kCaFileLimit = 4 * 1024 * 1024;
// The largest client certificate file, which may hold the chain: a few KiB per certificate.
inline constexpr std::size_t kClientCertificateLimit = 1024 * 1024;
// The largest client key: an RSA key of 16384 bits is about 12 KiB in PEM.
inline constexpr std::size_t kClientKeyLimit = 64 * 1024;

// Adds to the context's trust store the PEM certificates of the CA file and of the credential "ca"
// when systemd passes one in the credentials directory. A file that cannot be read or holds no
// certificate fails: "TLS error: cannot load the CA file <path>: <reason>", for the credential "TLS
// error: cannot load the ca credential (<its source>): <reason>".
Result<void> trust_extra_cas(SSL_CTX* context, const TlsFiles& files);

// Sets the client certificate (the file's first PEM certificate, the rest its chain) and its key:
// the credentials client.crt and client.key when either is present, else the client certificate
// and key files; nothing when neither. Errors name the file, never the key's content: "TLS error:
// cannot load <file>: <reason>" (missing, unreadable, no certificate or key in it, an encrypted
// key), "TLS error: the client key <file> does not match the client certificate <file>", and for
// one of the two settings given without the other "TLS error: <setting> is set, <setting> is
// not".
Result<void> use_client_certificate(SSL_CTX* context, const TlsFiles& files);

}  // namespace korvex::net
