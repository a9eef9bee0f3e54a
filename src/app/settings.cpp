/*
 * Turns the process environment into AgentSettings, then merges the session part with the command
 * line and the identity. Each row of kEnvironment is looked up, parsed and stored by the
 * read_variable overload for its type. A refused value does not end the reading: it is recorded in
 * refusals, and the caller acts on it.
 */
#include "app/settings.hpp"

#include <tuple>
#include <utility>

#include "app/environment_table.hpp"
#include "base/printable.hpp"

namespace korvex {
namespace {

template <typename Value>
void read_variable(const EnvironmentVariable<Value>& variable,
                   const net::EnvironmentLookup& environment, long /*own_pid*/,
                   AgentSettings& settings) {
    const char* written = environment(variable.name);
    // Unset skips the parser, while a set but empty variable still goes through it.
    if (written == nullptr) {
        variable.store(settings, variable.fallback, variable.name);
        return;
    }
    Reading<Value> reading = variable.parse(written);
    if (reading) {
        variable.store(settings, std::move(*reading), variable.name);
        return;
    }
    // The value is shown as written, its control characters escaped.
    settings.refusals.push_back(Refusal{
        .effect = variable.on_refused,
        .reason = std::string(variable.name) + "=" + printable(written) + " " + reading.error(),
        .used_instead = variable.used_instead != nullptr ? variable.used_instead() : "",
    });
    // Storing the fallback matters even here, since a store may derive more than the value: the
    // ping interval's also writes the text naming the default.
    variable.store(settings, variable.fallback, variable.name);
}

void read_variable(const WatchdogVariables& variables, const net::EnvironmentLookup& environment,
                   long own_pid, AgentSettings& settings) {
    // Either lookup may give null, which goes to the parser as it is.
    variables.store(settings, variables.parse(environment(variables.period_name),
                                              environment(variables.pid_name), own_pid));
}

}  // namespace

AgentSettings read_settings(const net::EnvironmentLookup& environment, long own_pid) {
    AgentSettings settings;
    // The comma fold runs left to right, so refusals keep the table's order.
    std::apply(
        [&](const auto&... variables) {
            (read_variable(variables, environment, own_pid, settings), ...);
        },
        kEnvironment);
    return settings;
}

session::SessionSettings session_settings(const cli::Args& args,
                                          const cli::DeviceIdentity& identity,
                                          const AgentSettings& settings) {
    // A copy, so the settings stay unchanged.
    session::SessionSettings session = settings.session;
    session.port = args.port;
    session.baud = args.baud;
    session.rs485 = args.rs485;
    session.host = args.host;
    session.lane = args.lane;
    session.key = identity.key;
    session.device = identity.device;
    session.command_line_secret = args.secret;
    return session;
}

}  // namespace korvex
