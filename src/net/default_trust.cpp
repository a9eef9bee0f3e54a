#include "net/default_trust.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::net {
namespace {

// One PEM block of the bundle: the hash of the name OpenSSL files it under (a certificate's
// subject, a CRL's issuer) and where it lies in the file.
struct BundleBlock {
    unsigned long name_hash;
    off_t offset;
    std::size_t size;
};

// What tells one version of the bundle from the next: update-ca-certificates replaces it.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    static FileIdentity of(const struct stat& status) {
        return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    }
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct BundleIndex {
    std::string path;
    FileIdentity identity{};
    // A block OpenSSL refuses: the file is left to OpenSSL to read whole.
    bool whole = false;
    std::vector<BundleBlock> blocks;
};

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

struct InfosFree {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
using Infos = std::unique_ptr<STACK_OF(X509_INFO), InfosFree>;

// The certificates and CRLs OpenSSL's PEM reader takes from `text`, as it reads a CA file;
// nothing when it refuses the text.
Infos read_infos(std::string_view text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) {
        return nullptr;
    }
    Infos infos(PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return infos;
}

// Adds what the blocks hold to the store, as X509_load_cert_crl_file does.
void add_infos(X509_STORE* store, const Infos& infos) {
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 != nullptr) {
            X509_STORE_add_cert(store, info->x509);
        }
        if (info->crl != nullptr) {
            X509_STORE_add_crl(store, info->crl);
        }
    }
}

// Each block from a line that starts "-----BEGIN " through the next line that starts "-----END ".
std::vector<std::pair<std::size_t, std::size_t>> pem_blocks(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    constexpr std::size_t kOutside = std::string_view::npos;
    std::size_t begin = kOutside;
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t newline = text.find('\n', line);
        const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
        const std::string_view content = text.substr(line, next - line);
        if (begin == kOutside && content.starts_with("-----BEGIN ")) {
            begin = line;
        } else if (begin != kOutside && content.starts_with("-----END ")) {
            blocks.emplace_back(begin, next - begin);
            begin = kOutside;
        }
        line = next;
    }
    return blocks;
}

std::optional<unsigned long> name_hash(const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    return ok ? std::optional(hash) : std::nullopt;
}

// Files every certificate and CRL of the bundle under its name, block by block, so that no more
// than one block is ever parsed at a time. OpenSSL's reader skips what lies between blocks, as
// the split does; a block it refuses would make it refuse the whole file, so then the index gives
// up and OpenSSL reads the file itself.
BundleIndex index_bundle(std::string path, FileIdentity identity, std::string_view text) {
    BundleIndex index{std::move(path), identity, false, {}};
    for (const auto& [offset, size] : pem_blocks(text)) {
        const Infos infos = read_infos(text.substr(offset, size));
        if (!infos) {
            index.blocks.clear();
            index.whole = true;
            return index;
        }
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
            const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
            for (const X509_NAME* name :
                 {info->x509 != nullptr ? X509_get_subject_name(info->x509) : nullptr,
                  info->crl != nullptr ? X509_CRL_get_issuer(info->crl) : nullptr}) {
                if (name == nullptr) {
                    continue;
                }
                const auto hash = name_hash(name);
                if (!hash) {
                    index.blocks.clear();
                    index.whole = true;
                    return index;
                }
                index.blocks.push_back({*hash, static_cast<off_t>(offset), size});
            }
        }
    }
    return index;
}

std::optional<std::string> read_whole(int fd, off_t size) {
    std::string text(static_cast<std::size_t>(size), '\0');
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t got =
            ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (got <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return text;
}

std::string bundle_path() {
    const char* named = secure_getenv(X509_get_default_cert_file_env());
    return named != nullptr ? named : X509_get_default_cert_file();
}

// The index of the bundle open on `fd`, made anew when the file is another than the one indexed;
// nullptr when it is not a regular file or cannot be read. `text` receives the file's bytes
// when they were read for a new index.
const BundleIndex* index_of(int fd, const std::string& path, std::optional<std::string>* text) {
    static std::optional<BundleIndex> cached;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return nullptr;
    }
    const FileIdentity identity = FileIdentity::of(status);
    if (cached && cached->path == path && cached->identity == identity) {
        return &*cached;
    }
    cached.reset();
    std::optional<std::string> bytes = read_whole(fd, status.st_size);
    if (!bytes) {
        return nullptr;
    }
    cached = index_bundle(path, identity, *bytes);
    if (text != nullptr) {
        *text = std::move(bytes);
    } else {
        bytes.reset();
    }
    return &*cached;
}

// Puts the bundle's certificates and CRLs filed under `name` into the store, read from the file
// as it is now, before OpenSSL looks for that name there: the store then holds for this name
// what it would hold had the whole bundle been loaded into it.
void load_named(X509_STORE* store, const X509_NAME* name) {
    const auto hash = name_hash(name);
    const std::string path = bundle_path();
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!hash || file.get() < 0) {
        return;
    }
    std::optional<std::string> text;
    const BundleIndex* index = index_of(file.get(), path, &text);
    if (index == nullptr) {
        return;
    }
    if (index->whole) {
        if (!text) {
            struct stat status {};
            if (::fstat(file.get(), &status) == 0) {
                text = read_whole(file.get(), status.st_size);
            }
        }
        if (text) {
            add_infos(store, read_infos(*text));
        }
        return;
    }
    for (const BundleBlock& block : index->blocks) {
        if (block.name_hash != *hash) {
            continue;
        }
        std::string bytes(block.size, '\0');
        if (::pread(file.get(), bytes.data(), bytes.size(), block.offset) ==
            static_cast<ssize_t>(bytes.size())) {
            add_infos(store, read_infos(bytes));
        }
    }
}

int get_issuer(X509** issuer, X509_STORE_CTX* context, X509* certificate) {
    load_named(X509_STORE_CTX_get0_store(context), X509_get_issuer_name(certificate));
    return X509_STORE_CTX_get1_issuer(issuer, context, certificate);
}

STACK_OF(X509) * lookup_certs(X509_STORE_CTX* context, const X509_NAME* name) {
    load_named(X509_STORE_CTX_get0_store(context), name);
    return X509_STORE_CTX_get1_certs(context, name);
}

STACK_OF(X509_CRL) * lookup_crls(const X509_STORE_CTX* context, const X509_NAME* name) {
    load_named(X509_STORE_CTX_get0_store(context), name);
    return X509_STORE_CTX_get1_crls(context, name);
}

}  // namespace

void trust_default_store(SSL_CTX* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    const std::string path = bundle_path();
    bool indexed = false;
    // OpenSSL would open and read anything by that name, and wait for ever on a FIFO that no one
    // writes to: a bundle that is there but is not a regular file adds nothing.
    bool regular_or_absent = true;
    if (const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        file.get() >= 0) {
        struct stat status {};
        regular_or_absent = ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
        const BundleIndex* index = index_of(file.get(), path, nullptr);
        indexed = index != nullptr && !index->whole;
    }
    if (indexed) {
        X509_STORE_set_get_issuer(store, get_issuer);
        X509_STORE_set_lookup_certs(store, lookup_certs);
        X509_STORE_set_lookup_crls(store, lookup_crls);
    } else if (regular_or_absent) {
        if (X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
            X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
        }
    }
    // The directory and the store URI are consulted by name already, as OpenSSL sets them up.
    if (X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
    }
    if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store())) {
        X509_LOOKUP_add_store(uri, nullptr);
    }
    ERR_clear_error();
}

}  // namespace korvex::net
