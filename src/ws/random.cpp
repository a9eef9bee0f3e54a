#include "ws/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "ws/ws_error.hpp"

namespace korvex::ws {

Result<void> fill_random(std::span<std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Flags 0: the kernel's CSPRNG, blocking only until it is first seeded at boot. A large
        // request may come back short or be interrupted; both simply go on.
        const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(
                io_error(std::string("random number generator failed: ") + os_error_text(errno)));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

}  // namespace korvex::ws
