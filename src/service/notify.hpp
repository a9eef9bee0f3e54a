#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// Tells systemd where the agent stands (Type=notify services): the datagram protocol of
// sd_notify(3) on the socket that NOTIFY_SOCKET names, passed in as `socket` (empty when the
// variable is unset, and then nothing happens). Never prints: a lost notification must not
// disturb the relay, so callers may drop what send() returns.
namespace korvex::notify {

// What became of one notification.
enum class Delivery {
    sent,
    no_socket,     // NOTIFY_SOCKET unset or empty
    bad_address,   // neither an absolute path nor "@name", or too long for a socket address
    not_accepted,  // no socket could be made, or the datagram was refused (nobody listens)
};

// One datagram to `socket`: a path, or "@name" for an abstract address.
Delivery send(std::string_view socket, std::string_view message);

// READY=1: start-up is complete.
Delivery ready(std::string_view socket);
// STATUS=<text>: a one-line state for `systemctl status`. Line breaks and other control
// characters are escaped (printable()), so that text from the host cannot add assignments of its
// own.
Delivery status(std::string_view socket, std::string_view text);
// WATCHDOG=1: the event loop is still turning.
Delivery watchdog(std::string_view socket);

// How often to send WATCHDOG=1 for the service manager's watchdog (WatchdogSec=): half the
// interval in WATCHDOG_USEC, when that is set and WATCHDOG_PID, if set, names this process.
// Nothing when the watchdog is off or the variables are not usable.
std::optional<std::chrono::microseconds> watchdog_period(const char* watchdog_usec,
                                                         const char* watchdog_pid, long own_pid);

}  // namespace korvex::notify
