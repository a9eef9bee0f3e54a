#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/settings.hpp"
#include "net/proxy_env.hpp"
#include "service/notify.hpp"
#include "session/hold_size.hpp"
#include "session/keep_alive.hpp"
#include "session/line_settings.hpp"

namespace korvex {

// A value as the operator wrote it, read into what it means, or why it is refused: the words
// that follow "<NAME>=<value> " in the refusal.
template <typename Value>
using Reading = std::expected<Value, std::string>;

// One environment variable: its name, its parser, what it gives unset, what a refused value does
// and where the value goes. read_settings walks the rows in order, each looked up once.
template <typename Value>
struct EnvironmentVariable {
    const char* name;
    // The value of a set variable, an empty one too.
    Reading<Value> (*parse)(std::string_view written);
    // What an unset variable gives, and a refused one.
    Value fallback;
    OnRefused on_refused;
    // Puts the value where it goes; `name` is for a value whose texts name its setting later.
    void (*store)(AgentSettings& settings, Value value, std::string_view name);
    // For a row that warns: the default the warning says the agent goes on with.
    std::string (*used_instead)() = nullptr;
};

// WATCHDOG_USEC and WATCHDOG_PID, which the service manager sets together and which mean
// something only together and with the process's own id: the watchdog's period, if the watchdog
// is this process's. Nothing is refused: values that are not usable are no watchdog.
struct WatchdogVariables {
    const char* period_name;
    const char* pid_name;
    std::optional<std::chrono::microseconds> (*parse)(const char* period, const char* pid,
                                                      long own_pid);
    void (*store)(AgentSettings& settings, std::optional<std::chrono::microseconds> period);
};

namespace environment {

// Text taken as it is written; the row's store copies it out of the environment.
inline Reading<std::string_view> text(std::string_view written) {
    return written;
}

// Unset and empty differ: the variable holds its value only when it is set.
inline Reading<std::optional<std::string_view>> given_text(std::string_view written) {
    return written;
}

// std::nullopt stands for "not set": the default, which the keep-alive's lines name as such.
inline Reading<std::optional<std::chrono::seconds>> ping_interval(std::string_view written) {
    return session::parse_ping_interval(written);
}

inline void store_ping_interval(AgentSettings& settings,
                                std::optional<std::chrono::seconds> seconds,
                                std::string_view name) {
    const std::string setting(name);
    settings.session.ping_interval =
        seconds ? session::PingInterval{*seconds, setting + "=" + std::to_string(seconds->count())}
                : session::PingInterval{session::kDefaultPingInterval,
                                        "the default " + setting + " of " +
                                            std::to_string(session::kDefaultPingInterval.count()) +
                                            " s"};
}

inline std::string default_ping_interval() {
    return std::to_string(session::kDefaultPingInterval.count());
}

// The proxy variables are the HTTP clients' shared convention: which of them counts is
// proxy_setting's rule, given those that are set.
constexpr EnvironmentVariable<std::optional<std::string_view>> proxy_variable(const char* name) {
    return {
        name, given_text, std::nullopt, OnRefused::nothing_refused,
        [](AgentSettings& settings, std::optional<std::string_view> value, std::string_view name) {
            if (value) {
                settings.session.connect.proxy_variables.emplace(name, *value);
            }
        }};
}

template <std::size_t... Index>
constexpr auto proxy_variables(std::index_sequence<Index...> /*each variable*/) {
    return std::tuple{proxy_variable(net::kProxyVariables[Index])...};
}

}  // namespace environment

// The one list of environment variables the agent reads (besides SSL_CERT_FILE, which
// net/default_trust asks for beside OpenSSL): read_settings reads them in this order, and the
// refusals come in it.
inline constexpr auto kEnvironment = std::tuple_cat(
    std::tuple{
        EnvironmentVariable<std::string_view>{
            "JOURNAL_STREAM", environment::text, "", OnRefused::nothing_refused,
            [](AgentSettings& settings, std::string_view value, std::string_view /*name*/) {
                settings.journal_stream = value;
            }},
        EnvironmentVariable<std::string_view>{
            "NOTIFY_SOCKET", environment::text, "", OnRefused::nothing_refused,
            [](AgentSettings& settings, std::string_view value, std::string_view /*name*/) {
                settings.notify_socket = value;
            }},
        WatchdogVariables{
            "WATCHDOG_USEC", "WATCHDOG_PID", notify::watchdog_period,
            [](AgentSettings& settings, std::optional<std::chrono::microseconds> period) {
                settings.watchdog_period = period;
            }},
        EnvironmentVariable<std::optional<std::string_view>>{
            "HOSTNAME", environment::given_text, std::nullopt, OnRefused::nothing_refused,
            [](AgentSettings& settings, std::optional<std::string_view> value,
               std::string_view /*name*/) { settings.hostname = value; }},
        EnvironmentVariable<std::optional<std::chrono::seconds>>{
            "KORVEX_AGENT_PING_INTERVAL", environment::ping_interval, std::nullopt, OnRefused::warn,
            environment::store_ping_interval, environment::default_ping_interval},
        // A line framed otherwise than the device's garbles every byte.
        EnvironmentVariable<session::LineFraming>{
            "KORVEX_AGENT_LINE", session::parse_line_framing, session::LineFraming{},
            OnRefused::stop,
            [](AgentSettings& settings, session::LineFraming framing, std::string_view /*name*/) {
                settings.session.line.frame(framing);
            }},
        EnvironmentVariable<session::FlowControl>{
            "KORVEX_AGENT_FLOW", session::parse_flow_control, session::FlowControl::none,
            OnRefused::stop,
            [](AgentSettings& settings, session::FlowControl flow, std::string_view /*name*/) {
                settings.session.line.flow = flow;
            }},
        // A hold turned off by a typo loses exactly what the operator asked to keep.
        EnvironmentVariable<std::size_t>{
            "KORVEX_AGENT_HOLD", session::parse_hold_size, 0, OnRefused::stop,
            [](AgentSettings& settings, std::size_t size, std::string_view name) {
                settings.hold = size;
                settings.hold_setting = name;
            }},
        EnvironmentVariable<std::optional<std::string_view>>{
            "KORVEX_AGENT_SECRET", environment::given_text, std::nullopt,
            OnRefused::nothing_refused,
            [](AgentSettings& settings, std::optional<std::string_view> value,
               std::string_view /*name*/) { settings.session.environment_secret = value; }},
        EnvironmentVariable<std::string_view>{
            "KORVEX_AGENT_CA_FILE", environment::text, "", OnRefused::nothing_refused,
            [](AgentSettings& settings, std::string_view path, std::string_view /*name*/) {
                settings.session.connect.tls.ca_file = path;
            }},
        // The pair's error names the setting given without the other.
        EnvironmentVariable<std::string_view>{
            "KORVEX_AGENT_CLIENT_CERT", environment::text, "", OnRefused::nothing_refused,
            [](AgentSettings& settings, std::string_view path, std::string_view name) {
                settings.session.connect.tls.client_certificate = {std::string(path),
                                                                   std::string(name)};
            }},
        EnvironmentVariable<std::string_view>{
            "KORVEX_AGENT_CLIENT_KEY", environment::text, "", OnRefused::nothing_refused,
            [](AgentSettings& settings, std::string_view path, std::string_view name) {
                settings.session.connect.tls.client_key = {std::string(path), std::string(name)};
            }},
        // The credential "secret" and the TLS credentials come from the one directory.
        EnvironmentVariable<std::string_view>{
            "CREDENTIALS_DIRECTORY", environment::text, "", OnRefused::nothing_refused,
            [](AgentSettings& settings, std::string_view directory, std::string_view /*name*/) {
                settings.session.credentials_directory = directory;
                settings.session.connect.tls.credentials_directory = directory;
            }},
    },
    environment::proxy_variables(std::make_index_sequence<net::kProxyVariables.size()>()));

}  // namespace korvex
