#include "net/tls_credentials.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/regular_file.hpp"
#include "base/sys.hpp"
#include "ws/ws_error.hpp"

namespace korvex::net {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The credentials the packaged unit loads, by the name the agent finds them under and the file
// the operator edits. Under another unit the source may differ, hence "for the packaged unit".
std::string credential_name(std::string_view name, std::string_view credstore_name) {
    return "the " + std::string(name) + " credential (/etc/credstore/" +
           std::string(credstore_name) + " for the packaged unit)";
}

// A file the operator names, by the words the error lines use for it.
struct TlsFile {
    std::string path;
    std::string name;  // "the CA file /etc/ssl/private-ca.pem"
};

std::optional<TlsFile> credential_file(const TlsFiles& files, std::string_view name,
                                       std::string_view credstore_name) {
    if (files.credentials_directory.empty()) {
        return std::nullopt;
    }
    return TlsFile{files.credentials_directory + "/" + std::string(name),
                   credential_name(name, credstore_name)};
}

std::optional<TlsFile> named_file(const std::string& path, std::string_view what) {
    if (path.empty()) {
        return std::nullopt;
    }
    return TlsFile{path, std::string(what) + " " + path};
}

Error cannot_load(const TlsFile& file, const Error& reason) {
    return ws::tls_error(Error::caused_by("cannot load " + file.name, reason));
}

// The file's content; std::nullopt when it does not exist.
Result<std::optional<std::string>> read_if_present(const TlsFile& file, std::size_t limit) {
    auto content = read_regular_file(sys::real(), file.path, limit);
    if (!content) {
        return std::unexpected(cannot_load(file, content.error()));
    }
    return content;
}

Result<std::string> read_required(const TlsFile& file, std::size_t limit) {
    auto content = read_if_present(file, limit);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    if (!*content) {
        return std::unexpected(cannot_load(file, Error::os(ENOENT)));
    }
    return std::move(**content);
}

// No key is ever decrypted, and nothing may prompt on a terminal for a passphrase.
int refuse_passphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
    return -1;
}

Bio memory_bio(const std::string& content) {
    return Bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// `what` with OpenSSL's reason for its last failure as the cause, where it adds to it (a text
// without any PEM in it is just that); the error queue left empty.
Error openssl_failure(std::string_view what) {
    const unsigned long code = ERR_peek_last_error();
    const bool no_pem =
        ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
    const char* reason = code != 0 && !no_pem ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    if (reason == nullptr) {
        return Error::plain(std::string(what));
    }
    return Error::caused_by(std::string(what), Error::plain(reason));
}

// Adds every certificate of the PEM text to the store; a text without one is refused.
Result<void> trust_pem(X509_STORE* store, const std::string& pem) {
    ERR_clear_error();
    const Bio bio = memory_bio(pem);
    const std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, refuse_passphrase, nullptr) : nullptr);
    if (!infos) {
        return std::unexpected(openssl_failure("not valid PEM"));
    }
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
        if (certificate == nullptr) {
            continue;
        }
        if (X509_STORE_add_cert(store, certificate) != 1) {
            return std::unexpected(openssl_failure("cannot add a certificate to the trust store"));
        }
        ++added;
    }
    ERR_clear_error();
    if (added == 0) {
        return std::unexpected(Error::plain("no PEM certificate found"));
    }
    return {};
}

Result<void> trust_file(SSL_CTX* context, const TlsFile& file, bool required) {
    auto content = read_if_present(file, kCaFileLimit);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    if (!*content) {
        if (!required) {
            return {};
        }
        return std::unexpected(cannot_load(file, Error::os(ENOENT)));
    }
    if (auto trusted = trust_pem(SSL_CTX_get_cert_store(context), **content); !trusted) {
        return std::unexpected(cannot_load(file, trusted.error()));
    }
    return {};
}

// The first certificate of the PEM text as the context's own, the rest as its chain.
Result<Certificate> use_certificate_chain(SSL_CTX* context, const std::string& pem) {
    ERR_clear_error();
    const Bio bio = memory_bio(pem);
    Certificate leaf(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, refuse_passphrase, nullptr)
                         : nullptr);
    if (!leaf) {
        return std::unexpected(openssl_failure("no PEM certificate found"));
    }
    if (SSL_CTX_use_certificate(context, leaf.get()) != 1) {
        return std::unexpected(openssl_failure("the certificate cannot be used"));
    }
    while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, refuse_passphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(context, link) != 1) {
            X509_free(link);
            return std::unexpected(openssl_failure("a certificate of the chain cannot be used"));
        }
    }
    // The loop ends at the text's end (no further PEM start line) or at a broken certificate.
    const unsigned long last = ERR_peek_last_error();
    if (last != 0 &&
        !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        return std::unexpected(openssl_failure("a certificate of the chain cannot be read"));
    }
    ERR_clear_error();
    return leaf;
}

Result<Key> read_key(const std::string& pem) {
    // "BEGIN ENCRYPTED PRIVATE KEY" (PKCS#8) or "Proc-Type: 4,ENCRYPTED" (OpenSSL's older form).
    if (pem.find("ENCRYPTED") != std::string::npos) {
        return std::unexpected(
            Error::plain("the key is encrypted, and only an unencrypted key can be used (systemd "
                         "can encrypt the credential at rest instead)"));
    }
    ERR_clear_error();
    const Bio bio = memory_bio(pem);
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr)
                : nullptr);
    if (!key) {
        // Without a key's PEM block, OpenSSL's reason (its decoders' "unsupported") misleads.
        if (pem.find("PRIVATE KEY-----") == std::string::npos) {
            ERR_clear_error();
            return std::unexpected(Error::plain("no PEM private key found"));
        }
        return std::unexpected(openssl_failure("the private key cannot be read"));
    }
    return key;
}

// A file's name and what it holds.
struct Pem {
    const TlsFile& file;
    const std::string& content;
};

Result<void> use_pair(SSL_CTX* context, const Pem& certificate, const Pem& key_pem) {
    auto leaf = use_certificate_chain(context, certificate.content);
    if (!leaf) {
        return std::unexpected(cannot_load(certificate.file, leaf.error()));
    }
    auto key = read_key(key_pem.content);
    if (!key) {
        return std::unexpected(cannot_load(key_pem.file, key.error()));
    }
    if (X509_check_private_key(leaf->get(), key->get()) != 1) {
        ERR_clear_error();
        return std::unexpected(ws::tls_error(
            Error::plain(key_pem.file.name + " does not match " + certificate.file.name)));
    }
    if (SSL_CTX_use_PrivateKey(context, key->get()) != 1) {
        return std::unexpected(
            cannot_load(key_pem.file, openssl_failure("the key cannot be used")));
    }
    return {};
}

// The pair from the credentials: std::nullopt when neither is there, an error when one is.
std::optional<Result<void>> use_credential_pair(SSL_CTX* context, const TlsFiles& files) {
    const auto certificate_file = credential_file(files, "client.crt", "korvex-agent.client.crt");
    const auto key_file = credential_file(files, "client.key", "korvex-agent.client.key");
    if (!certificate_file || !key_file) {
        return std::nullopt;
    }
    auto certificate = read_if_present(*certificate_file, kClientCertificateLimit);
    if (!certificate) {
        return std::unexpected(std::move(certificate.error()));
    }
    auto key = read_if_present(*key_file, kClientKeyLimit);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    if (!*certificate && !*key) {
        return std::nullopt;
    }
    if (!*certificate) {
        return std::unexpected(cannot_load(*certificate_file, Error::os(ENOENT)));
    }
    if (!*key) {
        return std::unexpected(cannot_load(*key_file, Error::os(ENOENT)));
    }
    return use_pair(context, {*certificate_file, **certificate}, {*key_file, **key});
}

}  // namespace

Result<void> trust_extra_cas(SSL_CTX* context, const TlsFiles& files) {
    if (auto named = named_file(files.ca_file, "the CA file")) {
        if (auto trusted = trust_file(context, *named, true); !trusted) {
            return trusted;
        }
    }
    // Under the unit, a file the service's user could not read where it lies.
    if (auto credential = credential_file(files, "ca", "korvex-agent.ca")) {
        return trust_file(context, *credential, false);
    }
    return {};
}

Result<void> use_client_certificate(SSL_CTX* context, const TlsFiles& files) {
    SSL_CTX_set_default_passwd_cb(context, refuse_passphrase);
    if (auto from_credentials = use_credential_pair(context, files)) {
        return std::move(*from_credentials);
    }
    const auto certificate_file =
        named_file(files.client_certificate.path, "the client certificate");
    const auto key_file = named_file(files.client_key.path, "the client key");
    if (!certificate_file && !key_file) {
        return {};
    }
    if (!certificate_file || !key_file) {
        const auto& [given, missing] = certificate_file
                                           ? std::tie(files.client_certificate, files.client_key)
                                           : std::tie(files.client_key, files.client_certificate);
        return std::unexpected(
            ws::tls_error(Error::plain(given.setting + " is set, " + missing.setting + " is not")));
    }
    auto certificate = read_required(*certificate_file, kClientCertificateLimit);
    if (!certificate) {
        return std::unexpected(std::move(certificate.error()));
    }
    auto key = read_required(*key_file, kClientKeyLimit);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    return use_pair(context, {*certificate_file, *certificate}, {*key_file, *key});
}

}  // namespace korvex::net
