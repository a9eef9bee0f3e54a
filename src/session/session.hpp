#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/connect_options.hpp"
#include "session/host_messages.hpp"
#include "session/keep_alive.hpp"
#include "session/line_hold.hpp"
#include "session/line_settings.hpp"
#include "session/session_end.hpp"
#include "session/stop_request.hpp"

namespace korvex::session {

// What the operator chose, on the command line and through the environment, for every session.
struct SessionSettings {
    std::string port;
    std::uint32_t baud = 115200;
    // Framing and flow control, from the environment.
    LineSettings line;
    bool rs485 = false;
    // The host's URL as given; the endpoint's path is added to it.
    std::string host;
    std::uint8_t lane = 0;
    // The device identity the hello carries.
    std::string key;
    std::string device;
    // The secret's sources besides the credential "secret" (resolve_secret): --secret, empty
    // when not given, and the environment's, std::nullopt when unset.
    std::string command_line_secret;
    std::optional<std::string> environment_secret;
    // The credentials directory systemd passes, empty when unset: the credential "secret" is
    // read from it anew at every session.
    std::string credentials_directory;
    // A host quiet this long is pinged, and given up when it stays quiet as long again; zero
    // turns both off.
    PingInterval ping_interval;
    net::ConnectOptions connect;
};

// One connected period: serial link open (or the one `hold` kept), host connection, hello, then
// the pump until either side ends or `stop` is asked; with the hold on, what it held is relayed
// first and the line is held again after an end on the host's side. Prints the RS-485 request's
// outcome, what the host's text messages ask for and how many held bytes were dropped; `status`
// hears "live: <watch url>" when the host attaches the source.
asio::awaitable<SessionEnd> run(const SessionSettings& settings, StatusSink status,
                                StopRequest& stop, LineHold& hold);

}  // namespace korvex::session
