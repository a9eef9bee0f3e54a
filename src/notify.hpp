#pragma once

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

}  // namespace korvex::notify
