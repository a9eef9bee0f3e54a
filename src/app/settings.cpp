#include "app/settings.hpp"

#include "service/notify.hpp"
#include "session/hold_size.hpp"
#include "session/keep_alive.hpp"

namespace korvex {
namespace {

std::optional<std::string> optional_value(const net::EnvironmentLookup& environment,
                                          const char* name) {
    const char* value = environment(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

AgentSettings read_settings(const net::EnvironmentLookup& environment, long own_pid) {
    return AgentSettings{
        .journal_stream = optional_value(environment, "JOURNAL_STREAM").value_or(""),
        .notify_socket = optional_value(environment, "NOTIFY_SOCKET").value_or(""),
        .watchdog_period = notify::watchdog_period(environment("WATCHDOG_USEC"),
                                                   environment("WATCHDOG_PID"), own_pid),
        .hostname = optional_value(environment, "HOSTNAME"),
        .ping_interval = session::parse_ping_interval(environment("KORVEX_AGENT_PING_INTERVAL")),
        .line = session::parse_line_settings(environment("KORVEX_AGENT_LINE"),
                                             environment("KORVEX_AGENT_FLOW")),
        .hold = session::parse_hold_size(environment("KORVEX_AGENT_HOLD")),
        .secret = optional_value(environment, "KORVEX_AGENT_SECRET"),
        .connect = net::read_connect_options(environment),
    };
}

session::SessionSettings session_settings(const cli::Args& args,
                                          const cli::DeviceIdentity& identity,
                                          const AgentSettings& settings) {
    return session::SessionSettings{
        .port = args.port,
        .baud = args.baud,
        .line = settings.line.value(),
        .rs485 = args.rs485,
        .host = args.host,
        .lane = args.lane,
        .key = identity.key,
        .device = identity.device,
        .command_line_secret = args.secret,
        .environment_secret = settings.secret,
        .credentials_directory = settings.connect.tls.credentials_directory,
        .ping_interval = settings.ping_interval.value_or(session::PingInterval{}),
        .connect = settings.connect,
    };
}

}  // namespace korvex
