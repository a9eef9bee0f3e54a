// libcrypto's SHA-1 functions of its own are deprecated in favour of the EVP interface, which
// fetches the digest from a provider and so starts OpenSSL's whole initialisation.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ws/sha1.hpp"

#include <openssl/sha.h>

namespace korvex::ws {

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) {
    static_assert(SHA_DIGEST_LENGTH == 20);
    std::array<std::uint8_t, 20> digest{};
    SHA_CTX context;
    SHA1_Init(&context);
    SHA1_Update(&context, bytes.data(), bytes.size());
    SHA1_Final(digest.data(), &context);
    return digest;
}

}  // namespace korvex::ws
