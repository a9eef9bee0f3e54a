#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/identity.hpp"
#include "net/proxy_env.hpp"
#include "session/session.hpp"

namespace korvex {

// What a refused value of a setting does.
enum class OnRefused {
    // Every value is taken: there is nothing to refuse.
    nothing_refused,
    // The agent says so once, after the banner, and goes on with the default: an agent that
    // refused to start over a setting it can do without would leave the device unserved.
    warn,
    // The agent refuses to start, with status 2, as over a rejected command line, once the
    // command line is parsed and before it opens anything: no default will do.
    stop,
};

// A value the agent refused, in the words it prints.
struct Refusal {
    OnRefused effect = OnRefused::stop;
    // "<NAME>=<value> <why>", the value made printable: it cannot forge a line of its own.
    std::string reason;
    // For a warning, the default the agent goes on with, as the operator would write it: "20".
    std::string used_instead;
};

// What the agent takes from its surroundings besides the command line, each variable read once,
// when the process starts, by the rows of the environment table (app/environment_table.hpp);
// every layer is handed the part it uses. Empty strings stand for unset variables where an empty
// value means the same.
struct AgentSettings {
    // Whether the journal reads a standard stream (the console).
    std::string journal_stream;
    // Where the service manager hears the agent's state.
    std::string notify_socket;
    // How often to feed the service manager's watchdog, if at all.
    std::optional<std::chrono::microseconds> watchdog_period;
    // The device identity's default key.
    std::optional<std::string> hostname;
    // How many of the line's bytes are held while the host is away (0: the port is not held),
    // and the name of the setting that asked for it, which the hold's warning gives.
    std::size_t hold = 0;
    std::string hold_setting;
    // What every session takes from the environment: the line settings, the secret's source,
    // the credentials directory, the ping interval and the connect options; session_settings
    // adds the command line and the identity.
    session::SessionSettings session;
    // The values refused, in the table's order: main stops over the first kind and warns about
    // the second.
    std::vector<Refusal> refusals;
};

// The settings from the process environment; `own_pid` tells whether the watchdog is this
// process's.
AgentSettings read_settings(const net::EnvironmentLookup& environment, long own_pid);

// What every session runs with: the command line, the device identity and the settings.
session::SessionSettings session_settings(const cli::Args& args,
                                          const cli::DeviceIdentity& identity,
                                          const AgentSettings& settings);

}  // namespace korvex
