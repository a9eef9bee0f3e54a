#pragma once

// The kernel's terminal structures, as the serial link itself uses them (not glibc's <termios.h>).
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace korvex::test_support {

// A pseudo-terminal: the link opens the slave, the test plays the far end of the line on the
// master.
class Pty {
  public:
    Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        char name[128] = {};
        EXPECT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        slave_path_ = name;
    }
    ~Pty() { hang_up(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slave_path() const { return slave_path_; }

    void send(std::string_view bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What reached the far end: up to `count` bytes, waiting a generous while for each chunk.
    std::string receive(std::size_t count) const {
        std::string got;
        while (got.size() < count) {
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, 5000) != 1) {
                break;
            }
            char chunk[256];
            const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Nothing more arrives within a short while.
    bool quiet() const {
        pollfd ready{master_, POLLIN, 0};
        return ::poll(&ready, 1, 100) == 0;
    }
    termios2 line_settings() const {
        termios2 line{};
        EXPECT_EQ(::ioctl(master_, TCGETS2, &line), 0);
        return line;
    }
    void set_line_settings(const termios2& line) const {
        EXPECT_EQ(::ioctl(master_, TCSETS2, &line), 0);
    }

    // The far end goes away, as an unplugged adapter does: the link's reads see the line's end.
    void hang_up() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

  private:
    int master_;
    std::string slave_path_;
};

// The value of an open that the test cannot go on without; a failed one ends the test program.
template <typename Opened>
auto opened_or_abort(Opened opened) {
    if (!opened) {
        ADD_FAILURE() << opened.error().render();
        std::abort();
    }
    return std::move(*opened);
}

}  // namespace korvex::test_support
