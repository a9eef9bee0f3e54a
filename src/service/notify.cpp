#include "service/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/decimal.hpp"
#include "base/printable.hpp"

namespace korvex::notify {

Delivery send(std::string_view socket, std::string_view message) {
    if (socket.empty()) {
        return Delivery::no_socket;
    }
    if (socket.size() < 2 || (socket.front() != '/' && socket.front() != '@')) {
        return Delivery::bad_address;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.size() > sizeof(address.sun_path)) {
        return Delivery::bad_address;
    }
    std::memcpy(address.sun_path, socket.data(), socket.size());
    // A path carries its terminating zero; an abstract name is exactly its bytes after a zero.
    socklen_t length = offsetof(sockaddr_un, sun_path) + socket.size();
    if (socket.front() == '@') {
        address.sun_path[0] = '\0';
    } else if (socket.size() < sizeof(address.sun_path)) {
        ++length;
    } else {
        return Delivery::bad_address;
    }

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return Delivery::not_accepted;
    }
    // A full socket buffer would block the relay; systemd reads these promptly, and a
    // dropped status is harmless.
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size()) ? Delivery::sent : Delivery::not_accepted;
}

Delivery ready(std::string_view socket) {
    return send(socket, "READY=1");
}

Delivery status(std::string_view socket, std::string_view text) {
    return send(socket, "STATUS=" + printable(text));
}

Delivery watchdog(std::string_view socket) {
    return send(socket, "WATCHDOG=1");
}

std::optional<std::chrono::microseconds> watchdog_period(const char* watchdog_usec,
                                                         const char* watchdog_pid, long own_pid) {
    if (watchdog_usec == nullptr) {
        return std::nullopt;
    }
    // The variables are inherited by whatever the service starts; only the main process feeds.
    if (watchdog_pid != nullptr &&
        parse_unsigned_decimal(watchdog_pid) != static_cast<unsigned long long>(own_pid)) {
        return std::nullopt;
    }
    const auto interval = parse_unsigned_decimal(watchdog_usec);
    if (!interval || *interval < 2 || *interval > 1'000'000'000'000ULL) {
        return std::nullopt;
    }
    return std::chrono::microseconds(*interval / 2);
}

}  // namespace korvex::notify
