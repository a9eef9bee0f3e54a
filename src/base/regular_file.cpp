#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>

namespace korvex {
namespace {

// What kind of file a mode names, when it is not one this reader takes.
std::optional<Error> refusal(mode_t mode) {
    if (S_ISREG(mode)) {
        return std::nullopt;
    }
    if (S_ISDIR(mode)) {
        return Error::os(EISDIR);
    }
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of an unknown kind";
    return Error::plain(std::string("not a regular file (") + kind + ")");
}

// Reads to the end or to one byte past the limit, whichever comes first. A regular file is never
// expected to report EAGAIN; should one (a network file system), it fails this session rather than
// make the loop spin on it.
Result<std::string> read_bounded(sys::Sys& sys, int fd, std::size_t limit) {
    std::string content;
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
        const std::size_t wanted = std::min(chunk.size(), limit + 1 - content.size());
        const sys::Outcome got = sys.read(fd, std::span(chunk).first(wanted));
        if (!got && got.error() == EINTR) {
            continue;
        }
        if (!got) {
            return std::unexpected(Error::os(got.error()));
        }
        if (*got == 0) {
            return content;
        }
        content.append(chunk.begin(), chunk.begin() + *got);
        if (content.size() > limit) {
            return std::unexpected(Error::plain("larger than " + size_text(limit)));
        }
    }
}

}  // namespace

std::string size_text(std::size_t bytes) {
    constexpr std::size_t kKiB = 1024;
    if (bytes != 0 && bytes % (kKiB * kKiB) == 0) {
        return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
    }
    if (bytes != 0 && bytes % kKiB == 0) {
        return std::to_string(bytes / kKiB) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

Result<std::optional<std::string>> read_regular_file(sys::Sys& sys, const std::string& path,
                                                     std::size_t limit) {
    struct stat status {};
    if (const sys::Outcome looked = sys.stat(path.c_str(), status); !looked) {
        if (looked.error() == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(Error::os(looked.error()));
    }
    if (auto refused = refusal(status.st_mode)) {
        return std::unexpected(std::move(*refused));
    }
    // O_NOCTTY and O_NONBLOCK for the file that may have taken the regular file's place.
    const sys::Outcome opened =
        sys.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (!opened) {
        if (opened.error() == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(Error::os(opened.error()));
    }
    const int fd = static_cast<int>(*opened);
    Result<std::string> content;
    if (const sys::Outcome looked = sys.fstat(fd, status); !looked) {
        content = std::unexpected(Error::os(looked.error()));
    } else if (auto refused = refusal(status.st_mode)) {
        content = std::unexpected(std::move(*refused));
    } else {
        content = read_bounded(sys, fd, limit);
    }
    sys.close(fd);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    return std::move(*content);
}

}  // namespace korvex
