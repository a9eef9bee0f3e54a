#include "service/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/printable.hpp"

namespace korvex::notify {

namespace {

// One datagram to the socket in NOTIFY_SOCKET: a path, or "@name" for an abstract address.
void send(std::string_view message) {
    const char* const target = std::getenv("NOTIFY_SOCKET");
    if (target == nullptr) {
        return;
    }
    const std::string_view name(target);
    if (name.size() < 2 || (name.front() != '/' && name.front() != '@')) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() > sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    // A path carries its terminating zero; an abstract name is exactly its bytes after a zero.
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name.front() == '@') {
        address.sun_path[0] = '\0';
    } else if (name.size() < sizeof(address.sun_path)) {
        ++length;
    } else {
        return;
    }

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return;
    }
    // A full socket buffer would block the relay; systemd reads these promptly, and a
    // dropped status is harmless.
    ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
}

std::optional<unsigned long long> parse_decimal(std::string_view text) {
    unsigned long long value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || failure != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

void ready() {
    send("READY=1");
}

void status(std::string_view text) {
    send("STATUS=" + printable(text));
}

void watchdog() {
    send("WATCHDOG=1");
}

std::optional<std::chrono::microseconds> watchdog_period(const char* watchdog_usec,
                                                         const char* watchdog_pid, long own_pid) {
    if (watchdog_usec == nullptr) {
        return std::nullopt;
    }
    // The variables are inherited by whatever the service starts; only the main process feeds.
    if (watchdog_pid != nullptr &&
        parse_decimal(watchdog_pid) != static_cast<unsigned long long>(own_pid)) {
        return std::nullopt;
    }
    const std::optional<unsigned long long> interval = parse_decimal(watchdog_usec);
    if (!interval || *interval < 2 || *interval > 1'000'000'000'000ULL) {
        return std::nullopt;
    }
    return std::chrono::microseconds(*interval / 2);
}

}  // namespace korvex::notify
