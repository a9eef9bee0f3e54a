#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/identity.hpp"
#include "net/connect_options.hpp"
#include "net/proxy_env.hpp"
#include "session/line_settings.hpp"
#include "session/session.hpp"

namespace korvex {

// What the agent takes from its surroundings besides the command line, each variable read once,
// when the process starts; every layer is handed the part it uses. Empty strings stand for unset
// variables where an empty value means the same.
struct AgentSettings {
    // JOURNAL_STREAM: whether the journal reads a standard stream (the console).
    std::string journal_stream;
    // NOTIFY_SOCKET: where the service manager hears the agent's state.
    std::string notify_socket;
    // WATCHDOG_USEC and WATCHDOG_PID: how often to feed the service manager's watchdog, if at all.
    std::optional<std::chrono::microseconds> watchdog_period;
    // HOSTNAME: the device identity's default key.
    std::optional<std::string> hostname;
    // KORVEX_AGENT_PING_INTERVAL, or the reason its value is refused.
    std::expected<session::PingInterval, std::string> ping_interval;
    // KORVEX_AGENT_LINE and KORVEX_AGENT_FLOW, or the reasons their values are refused: main
    // then refuses to start.
    std::expected<session::LineSettings, std::vector<std::string>> line;
    // KORVEX_AGENT_HOLD: how many of the line's bytes are held while the host is away (0: the
    // port is not held), or the reason its value is refused: main then refuses to start.
    std::expected<std::size_t, std::string> hold;
    // KORVEX_AGENT_SECRET, a source of the hello's secret.
    std::optional<std::string> secret;
    // The proxy variables, the TLS files and CREDENTIALS_DIRECTORY (which the session reads the
    // credential "secret" from too).
    net::ConnectOptions connect;
};

// The settings from the process environment; `own_pid` tells whether the watchdog is this
// process's.
AgentSettings read_settings(const net::EnvironmentLookup& environment, long own_pid);

// What every session runs with: the command line, the device identity and the settings; a
// refused ping interval gives the default. The line settings must have been taken: there is no
// default for refused ones (std::bad_expected_access).
session::SessionSettings session_settings(const cli::Args& args,
                                          const cli::DeviceIdentity& identity,
                                          const AgentSettings& settings);

}  // namespace korvex
