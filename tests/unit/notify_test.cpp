/*
 * Checks the notifications against a real AF_UNIX datagram socket bound in the same process. Each
 * test that expects a delivery binds a StandInManager, calls notify with the same name, and then
 * reads the datagrams back without blocking. The manager has to be bound before the call, because
 * a name nobody has bound gives not_accepted. The remaining tests need no manager: they pass
 * unusable names, or hand watchdog_period its values as plain arguments.
 */
#include "service/notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace korvex {
namespace {

// A datagram socket standing in for systemd, named as NOTIFY_SOCKET names it: a path or, with a
// leading "@", an abstract address.
class StandInManager {
  public:
    // The name must be non-empty and fit in sun_path, since front() and the copy both rely on it.
    explicit StandInManager(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // Counts only the name's own bytes. In an abstract address every byte within the length
        // belongs to the name, so passing sizeof address would bind a different name, padded with
        // NULs. With sun_path at offset 2, "@ab" gives 2 + 3 = 5.
        socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
        // The "@" is only the written form; the kernel knows an abstract address by its leading
        // NUL. A path is unlinked first, because a socket file left by an earlier run would make
        // bind fail.
        if (name.front() == '@') {
            address.sun_path[0] = '\0';
        } else {
            ::unlink(name.c_str());
            path_ = name;
        }
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0)
            << std::system_category().message(errno);
    }
    ~StandInManager() {
        ::close(fd_);
        // Empty for an abstract name, which leaves no file behind and disappears with its socket.
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    // The next datagram, or nothing when none is waiting.
    std::optional<std::string> receive() {
        char buffer[4096];
        // Without MSG_DONTWAIT, asking for a datagram that was never sent would hang the test
        // instead of giving nullopt.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }

  private:
    int fd_;
    std::string path_;
};

// The process id keeps concurrent runs apart. Tests within one run may share a name, as each
// manager gives it up when its scope ends.
std::string unique_name(const char* prefix) {
    return std::string(prefix) + "korvex-notify-test-" + std::to_string(::getpid());
}

TEST(notify_test, sends_ready_and_status_to_a_path_or_abstract_socket) {
    for (const std::string& name : {unique_name("/tmp/"), unique_name("@")}) {
        SCOPED_TRACE(name);
        StandInManager manager(name);
        EXPECT_EQ(notify::ready(name), notify::Delivery::sent);
        EXPECT_EQ(notify::status(name, "live: http://127.0.0.1:4000/watch/abc"),
                  notify::Delivery::sent);
        // One recv takes exactly one datagram, so the two messages arrive separately and in order,
        // and the third call shows that nothing else was sent.
        EXPECT_EQ(manager.receive(), "READY=1");
        EXPECT_EQ(manager.receive(), "STATUS=live: http://127.0.0.1:4000/watch/abc");
        EXPECT_EQ(manager.receive(), std::nullopt);
    }
}

TEST(notify_test, control_characters_cannot_add_assignments) {
    const std::string name = unique_name("@");
    StandInManager manager(name);
    // A host-supplied URL must not smuggle in "MAINPID=" or "STOPPING=1".
    notify::status(name, "live: x\nSTOPPING=1\r\tend\x7f");
    // In the raw string, \n is a backslash and a letter. The text therefore stays on one line, and
    // STOPPING=1 remains part of the status value.
    EXPECT_EQ(manager.receive(), R"(STATUS=live: x\nSTOPPING=1\r\tend\u007f)");
}

TEST(notify_test, says_why_nothing_was_sent_without_a_usable_socket) {
    using notify::Delivery;
    struct Case {
        std::string socket;
        Delivery delivery;
    };
    // The "/" followed by sizeof sun_path - 1 letters is exactly as long as sun_path, which leaves
    // no room for a terminating NUL. The absent names are well formed and fail only on sending.
    const Case cases[] = {
        {"", Delivery::no_socket},                             // NOTIFY_SOCKET unset
        {"relative/socket", Delivery::bad_address},            // not absolute
        {"/", Delivery::bad_address},                          // too short to name anything
        {"/" + std::string(200, 'x'), Delivery::bad_address},  // too long for an address
        {"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x'), Delivery::bad_address},
        {unique_name("@absent-"), Delivery::not_accepted},  // nobody listens
        {unique_name("/tmp/absent-"), Delivery::not_accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        EXPECT_EQ(notify::ready(c.socket), c.delivery);
        EXPECT_EQ(notify::status(c.socket, "connecting"), c.delivery);
    }
}

TEST(notify_test, feeds_the_watchdog_at_half_its_interval_when_it_is_meant_for_this_process) {
    using std::chrono::microseconds;
    struct Case {
        const char* usec;
        const char* pid;
        std::optional<microseconds> period;
    };
    // The period is half the interval in whole microseconds: 30000000 gives 15000000, and 3 gives
    // 1. A null pid means no restriction to one process, while an empty one matches no process.
    const Case cases[] = {
        {"30000000", nullptr, microseconds(15'000'000)},
        {"30000000", "4242", microseconds(15'000'000)},
        // Meant for another process (a parent that started the agent with its environment).
        {"30000000", "4243", std::nullopt},
        {"30000000", "", std::nullopt},
        // No watchdog, and values that are no interval.
        {nullptr, "4242", std::nullopt},
        {nullptr, nullptr, std::nullopt},
        {"0", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"-5", nullptr, std::nullopt},
        {"30s", nullptr, std::nullopt},
        {"99999999999999999999999", nullptr, std::nullopt},
        {"3", nullptr, microseconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " " + (c.pid ? c.pid : "(unset)"));
        // The process's own id is passed in as 4242, so the result does not depend on the real
        // process or its environment.
        EXPECT_EQ(notify::watchdog_period(c.usec, c.pid, 4242), c.period);
    }
}

TEST(notify_test, sends_watchdog_keep_alives) {
    const std::string name = unique_name("@");
    StandInManager manager(name);
    EXPECT_EQ(notify::watchdog(name), notify::Delivery::sent);
    EXPECT_EQ(manager.receive(), "WATCHDOG=1");
}

}  // namespace
}  // namespace korvex
