#include "session/credentials.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace korvex::session {

Result<std::optional<std::string>> read_credential(sys::Sys& sys, const char* directory,
                                                   std::string_view name) {
    if (directory == nullptr || *directory == '\0') {
        return std::nullopt;
    }
    const std::string path = std::string(directory) + "/" + std::string(name);
    auto failure = [&](int errnum) {
        return std::unexpected(
            Error::plain("cannot read the credential " + path + ": " + os_error_text(errnum)));
    };
    const sys::Outcome opened = sys.open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!opened) {
        if (opened.error() == ENOENT) {
            return std::nullopt;
        }
        return failure(opened.error());
    }
    const int fd = static_cast<int>(*opened);
    std::string content;
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
        const sys::Outcome got = sys.read(fd, chunk);
        if (!got && got.error() == EINTR) {
            continue;
        }
        if (!got) {
            const int errnum = got.error();
            sys.close(fd);
            return failure(errnum);
        }
        if (*got == 0) {
            break;
        }
        content.append(chunk.begin(), chunk.begin() + *got);
    }
    sys.close(fd);
    return content;
}

}  // namespace korvex::session
