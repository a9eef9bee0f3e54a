#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// Tells systemd where the agent stands (Type=notify services): the datagram protocol of
// sd_notify(3) on the socket named by NOTIFY_SOCKET. Without that variable nothing happens.
// Never prints and never fails: a lost notification must not disturb the relay.
namespace korvex::notify {

// READY=1: start-up is complete.
void ready();
// STATUS=<text>: a one-line state for `systemctl status`. Line breaks and other control
// characters are escaped (printable()), so that text from the host cannot add assignments of its
// own.
void status(std::string_view text);
// WATCHDOG=1: the event loop is still turning.
void watchdog();

// How often to send WATCHDOG=1 for the service manager's watchdog (WatchdogSec=): half the
// interval in WATCHDOG_USEC, when that is set and WATCHDOG_PID, if set, names this process.
// Nothing when the watchdog is off or the variables are not usable.
std::optional<std::chrono::microseconds> watchdog_period(const char* watchdog_usec,
                                                         const char* watchdog_pid, long own_pid);

}  // namespace korvex::notify
