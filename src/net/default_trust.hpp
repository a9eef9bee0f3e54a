#pragma once

#include <openssl/ssl.h>

namespace korvex::net {

// Gives `context` OpenSSL's default trust store: the CA bundle file (SSL_CERT_FILE, else
// OpenSSL's default, on Debian /etc/ssl/certs/ca-certificates.crt), the hashed directory
// (SSL_CERT_DIR, else /etc/ssl/certs) and the default store URI, the same certificates that
// SSL_CTX_set_default_verify_paths trusts. The bundle is not parsed into every context: the process
// keeps an index of it (the subject of each certificate and where it lies in the file, rebuilt when
// the file changes), and a verification loads only the bundle's certificates with the names it
// asks for, before OpenSSL looks at the store. Where the index cannot be made (the file is not a
// regular file, or splitting it block by block does not give what reading it whole gives), the
// whole bundle is loaded as before. Never fails: a missing or unreadable bundle adds nothing, as
// with OpenSSL's own default.
void trust_default_store(SSL_CTX* context);

}  // namespace korvex::net
