#include "ws/base64.hpp"

#include <openssl/evp.h>

namespace korvex::ws {

std::string base64(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock writes a terminating NUL after the text.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

}  // namespace korvex::ws
