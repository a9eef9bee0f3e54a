#include "ws/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <string>

#include "ws/ws_error.hpp"

namespace korvex::ws {

Result<void> fill_random(std::span<std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
        if (RAND_bytes(bytes.data(), static_cast<int>(chunk)) != 1) {
            char reason[256];
            ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
            return std::unexpected(
                io_error(std::string("random number generator failed: ") + reason));
        }
        bytes = bytes.subspan(chunk);
    }
    return {};
}

}  // namespace korvex::ws
