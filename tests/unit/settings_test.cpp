#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/environment_table.hpp"
#include "base/printable.hpp"

namespace korvex {
namespace {

// A process environment of the given variables, counting how often each is looked up.
struct FakeEnvironment {
    std::map<std::string, std::string> variables;
    std::map<std::string, int> lookups = {};

    net::EnvironmentLookup lookup() {
        return [this](const char* name) -> const char* {
            ++lookups[name];
            const auto found = variables.find(name);
            return found != variables.end() ? found->second.c_str() : nullptr;
        };
    }
};

TEST(settings_test, every_variable_is_read_once_into_the_part_that_uses_it) {
    FakeEnvironment environment{.variables = {
                                    {"JOURNAL_STREAM", "8:1234"},
                                    {"NOTIFY_SOCKET", "@notify"},
                                    {"WATCHDOG_USEC", "30000000"},
                                    {"WATCHDOG_PID", "4242"},
                                    {"HOSTNAME", "gw1"},
                                    {"KORVEX_AGENT_PING_INTERVAL", "5"},
                                    {"KORVEX_AGENT_LINE", "7E1"},
                                    {"KORVEX_AGENT_FLOW", "rtscts"},
                                    {"KORVEX_AGENT_HOLD", "64K"},
                                    {"KORVEX_AGENT_SECRET", "s3cret"},
                                    {"KORVEX_AGENT_CA_FILE", "/etc/ca.pem"},
                                    {"KORVEX_AGENT_CLIENT_CERT", "/etc/client.crt"},
                                    {"KORVEX_AGENT_CLIENT_KEY", "/etc/client.key"},
                                    {"CREDENTIALS_DIRECTORY", "/run/credentials/k"},
                                    {"https_proxy", "http://proxy:3128"},
                                    {"NO_PROXY", ""},
                                    {"unrelated", "x"},
                                }};
    const AgentSettings settings = read_settings(environment.lookup(), 4242);
    EXPECT_EQ(settings.journal_stream, "8:1234");
    EXPECT_EQ(settings.notify_socket, "@notify");
    EXPECT_EQ(settings.watchdog_period, std::chrono::microseconds(15'000'000));
    EXPECT_EQ(settings.hostname, "gw1");
    EXPECT_EQ(settings.session.ping_interval.seconds, std::chrono::seconds(5));
    EXPECT_EQ(settings.session.ping_interval.setting, "KORVEX_AGENT_PING_INTERVAL=5");
    EXPECT_EQ(settings.session.line,
              (session::LineSettings{.data_bits = 7,
                                     .parity = session::Parity::even,
                                     .flow = session::FlowControl::rts_cts}));
    EXPECT_EQ(settings.hold, 64U * 1024);
    // The hold's warning names the setting.
    EXPECT_EQ(settings.hold_setting, "KORVEX_AGENT_HOLD");
    EXPECT_EQ(settings.session.environment_secret, "s3cret");
    const net::TlsFiles& tls = settings.session.connect.tls;
    EXPECT_EQ(tls.ca_file, "/etc/ca.pem");
    EXPECT_EQ(tls.client_certificate.path, "/etc/client.crt");
    EXPECT_EQ(tls.client_key.path, "/etc/client.key");
    // The one CREDENTIALS_DIRECTORY serves the secret and the TLS files alike.
    EXPECT_EQ(tls.credentials_directory, "/run/credentials/k");
    EXPECT_EQ(settings.session.credentials_directory, "/run/credentials/k");
    // Set proxy variables are kept as written, an empty one too (proxy_setting skips it).
    EXPECT_EQ(settings.session.connect.proxy_variables,
              (std::map<std::string, std::string, std::less<>>{
                  {"NO_PROXY", ""}, {"https_proxy", "http://proxy:3128"}}));
    EXPECT_TRUE(settings.refusals.empty());
    for (const auto& [name, count] : environment.lookups) {
        EXPECT_EQ(count, 1) << name;
    }
    EXPECT_EQ(environment.lookups.count("unrelated"), 0u);
}

TEST(settings_test, unset_variables_leave_the_defaults) {
    FakeEnvironment environment;
    const AgentSettings settings = read_settings(environment.lookup(), 4242);
    EXPECT_EQ(settings.journal_stream, "");
    EXPECT_EQ(settings.notify_socket, "");
    EXPECT_EQ(settings.watchdog_period, std::nullopt);
    EXPECT_EQ(settings.hostname, std::nullopt);
    EXPECT_EQ(settings.session.ping_interval.seconds, session::kDefaultPingInterval);
    // The default, not set: the keep-alive's lines say so.
    EXPECT_EQ(settings.session.ping_interval.setting,
              "the default KORVEX_AGENT_PING_INTERVAL of 20 s");
    EXPECT_EQ(settings.session.line, session::LineSettings{});
    EXPECT_EQ(settings.hold, 0U);
    // An unset secret differs from an empty one: the empty one is the secret.
    EXPECT_EQ(settings.session.environment_secret, std::nullopt);
    environment.variables["KORVEX_AGENT_SECRET"] = "";
    EXPECT_EQ(read_settings(environment.lookup(), 4242).session.environment_secret, "");
    EXPECT_TRUE(settings.session.connect.proxy_variables.empty());
    const net::TlsFiles& tls = settings.session.connect.tls;
    EXPECT_EQ(tls.credentials_directory, "");
    EXPECT_EQ(tls.ca_file, "");
    // Unset, the pair's settings still have their names: the error for one given without the
    // other names the one missing.
    EXPECT_EQ(tls.client_certificate.path, "");
    EXPECT_EQ(tls.client_certificate.setting, "KORVEX_AGENT_CLIENT_CERT");
    EXPECT_EQ(tls.client_key.path, "");
    EXPECT_EQ(tls.client_key.setting, "KORVEX_AGENT_CLIENT_KEY");
    EXPECT_TRUE(settings.refusals.empty());
}

TEST(settings_test, a_session_gets_the_command_line_the_identity_and_the_environment) {
    FakeEnvironment environment{.variables = {
                                    {"KORVEX_AGENT_PING_INTERVAL", "often"},
                                    {"KORVEX_AGENT_LINE", "8O2"},
                                    {"KORVEX_AGENT_SECRET", "from-env"},
                                    {"CREDENTIALS_DIRECTORY", "/run/credentials/k"},
                                    {"http_proxy", "http://p:1"},
                                }};
    const AgentSettings settings = read_settings(environment.lookup(), 1);
    ASSERT_EQ(settings.refusals.size(), 1U);  // main warns with this reason
    cli::Args args;
    args.port = "/dev/ttyUSB0";
    args.baud = 9600;
    args.host = "wss://h";
    args.lane = 3;
    args.rs485 = true;
    args.secret = "from-option";
    const session::SessionSettings session =
        session_settings(args, cli::DeviceIdentity{.key = "k", .device = "d"}, settings);
    EXPECT_EQ(session.port, "/dev/ttyUSB0");
    EXPECT_EQ(session.baud, 9600u);
    EXPECT_EQ(session.line,
              (session::LineSettings{.parity = session::Parity::odd, .stop_bits = 2}));
    EXPECT_EQ(session.host, "wss://h");
    EXPECT_EQ(session.lane, 3);
    EXPECT_TRUE(session.rs485);
    EXPECT_EQ(session.key, "k");
    EXPECT_EQ(session.device, "d");
    EXPECT_EQ(session.command_line_secret, "from-option");
    EXPECT_EQ(session.environment_secret, "from-env");
    // The one CREDENTIALS_DIRECTORY serves the secret and the TLS files alike.
    EXPECT_EQ(session.credentials_directory, "/run/credentials/k");
    EXPECT_EQ(session.connect.tls.credentials_directory, "/run/credentials/k");
    EXPECT_EQ(session.connect.proxy_variables.at("http_proxy"), "http://p:1");
    // A refused interval runs the sessions with the default, and their lines call it that.
    EXPECT_EQ(session.ping_interval.seconds, session::kDefaultPingInterval);
    EXPECT_EQ(session.ping_interval.setting, "the default KORVEX_AGENT_PING_INTERVAL of 20 s");
}

// The words the keep-alive's lines end with: the setting as the operator would find it, or the
// default by name.
TEST(settings_test, the_ping_interval_names_its_setting_as_it_stands) {
    struct Row {
        const char* written;  // nullptr: unset
        long seconds;
        const char* setting;
    };
    const std::vector<Row> rows = {
        {"3", 3, "KORVEX_AGENT_PING_INTERVAL=3"},
        {"0", 0, "KORVEX_AGENT_PING_INTERVAL=0"},
        // Set to the default's value: still the operator's own setting.
        {"20", 20, "KORVEX_AGENT_PING_INTERVAL=20"},
        // The number, however it was written.
        {"020", 20, "KORVEX_AGENT_PING_INTERVAL=20"},
        // Not set, or refused: no assignment that is in no file.
        {nullptr, 20, "the default KORVEX_AGENT_PING_INTERVAL of 20 s"},
        {"20s", 20, "the default KORVEX_AGENT_PING_INTERVAL of 20 s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written == nullptr ? "(unset)" : row.written);
        FakeEnvironment environment;
        if (row.written != nullptr) {
            environment.variables["KORVEX_AGENT_PING_INTERVAL"] = row.written;
        }
        const AgentSettings settings = read_settings(environment.lookup(), 1);
        EXPECT_EQ(settings.session.ping_interval.seconds.count(), row.seconds);
        EXPECT_EQ(settings.session.ping_interval.setting, row.setting);
    }
}

// What each refused value does, in the words main prints: the stops as "error: <reason>", the
// warnings as "warning: <reason>; using <default>".
TEST(settings_test, refused_values_say_what_they_do_in_the_tables_order) {
    const std::string line =
        " is not a line such as 8E1: data bits 5 to 8, parity N, E, O, M or S, "
        "stop bits 1 or 2";
    const std::string flow = " is not none, rtscts or xonxoff";
    const std::string hold =
        " is not a size such as 64K: bytes, or K or M after the number, at most 64M";
    const std::string ping = " is not a whole number of seconds from 0 to 86400";
    struct Expected {
        OnRefused effect;
        std::string reason;
        std::string used_instead;
    };
    struct Row {
        const char* what;
        std::map<std::string, std::string> variables;
        std::vector<Expected> refusals;
    };
    const std::vector<Row> rows = {
        // A refused ping interval only warns: the agent goes on with the default.
        {"a ping interval that is no number",
         {{"KORVEX_AGENT_PING_INTERVAL", "often"}},
         {{OnRefused::warn, "KORVEX_AGENT_PING_INTERVAL=often" + ping, "20"}}},
        {"a ping interval set empty",
         {{"KORVEX_AGENT_PING_INTERVAL", ""}},
         {{OnRefused::warn, "KORVEX_AGENT_PING_INTERVAL=" + ping, "20"}}},
        // Refused line settings and a refused hold stop the agent.
        {"flow control by another name",
         {{"KORVEX_AGENT_FLOW", "hardware"}},
         {{OnRefused::stop, "KORVEX_AGENT_FLOW=hardware" + flow, ""}}},
        {"a hold past the bound",
         {{"KORVEX_AGENT_HOLD", "1G"}},
         {{OnRefused::stop, "KORVEX_AGENT_HOLD=1G" + hold, ""}}},
        // A good flow setting does not let a bad line through.
        {"a bad line beside a good flow",
         {{"KORVEX_AGENT_LINE", "8Y1"}, {"KORVEX_AGENT_FLOW", "rtscts"}},
         {{OnRefused::stop, "KORVEX_AGENT_LINE=8Y1" + line, ""}}},
        // Both are named when both are bad, the line's first.
        {"a bad line and a bad flow",
         {{"KORVEX_AGENT_LINE", "7Q1"}, {"KORVEX_AGENT_FLOW", "cts"}},
         {{OnRefused::stop, "KORVEX_AGENT_LINE=7Q1" + line, ""},
          {OnRefused::stop, "KORVEX_AGENT_FLOW=cts" + flow, ""}}},
        // Every refusal at once, in the table's order.
        {"all four refused",
         {{"KORVEX_AGENT_HOLD", "yes"},
          {"KORVEX_AGENT_FLOW", "xon"},
          {"KORVEX_AGENT_LINE", "8E"},
          {"KORVEX_AGENT_PING_INTERVAL", "-1"}},
         {{OnRefused::warn, "KORVEX_AGENT_PING_INTERVAL=-1" + ping, "20"},
          {OnRefused::stop, "KORVEX_AGENT_LINE=8E" + line, ""},
          {OnRefused::stop, "KORVEX_AGENT_FLOW=xon" + flow, ""},
          {OnRefused::stop, "KORVEX_AGENT_HOLD=yes" + hold, ""}}},
        // What the environment holds is shown printable: it cannot forge a line of its own.
        {"a line break in a line setting",
         {{"KORVEX_AGENT_LINE", "8E1\nerror: x"}},
         {{OnRefused::stop, "KORVEX_AGENT_LINE=8E1\\nerror: x" + line, ""}}},
        {"a line break in the hold",
         {{"KORVEX_AGENT_HOLD", "64K\nerror: x"}},
         {{OnRefused::stop, "KORVEX_AGENT_HOLD=64K\\nerror: x" + hold, ""}}},
        {"a control character in the ping interval",
         {{"KORVEX_AGENT_PING_INTERVAL", "2\x01"}},
         {{OnRefused::warn, "KORVEX_AGENT_PING_INTERVAL=2\\u0001" + ping, "20"}}},
        // The rest take any value: nothing is refused, whatever they hold.
        {"values only their readers judge",
         {{"JOURNAL_STREAM", "nonsense"},
          {"NOTIFY_SOCKET", "\n"},
          {"WATCHDOG_USEC", "soon"},
          {"WATCHDOG_PID", "me"},
          {"HOSTNAME", ""},
          {"KORVEX_AGENT_SECRET", "\x01"},
          {"KORVEX_AGENT_CA_FILE", "no such file"},
          {"KORVEX_AGENT_CLIENT_CERT", "/c"},
          {"CREDENTIALS_DIRECTORY", "relative"},
          {"http_proxy", "not a url"}},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeEnvironment environment{.variables = row.variables};
        const AgentSettings settings = read_settings(environment.lookup(), 1);
        ASSERT_EQ(settings.refusals.size(), row.refusals.size());
        for (std::size_t i = 0; i < row.refusals.size(); ++i) {
            EXPECT_EQ(settings.refusals[i].effect, row.refusals[i].effect) << i;
            EXPECT_EQ(settings.refusals[i].reason, row.refusals[i].reason) << i;
            EXPECT_EQ(settings.refusals[i].used_instead, row.refusals[i].used_instead) << i;
        }
    }
}

// The warning once escaped its whole text; only the value can need it, so escaping the value
// alone gives the same bytes, also where the value ends inside a UTF-8 character.
TEST(settings_test, a_refused_value_is_escaped_as_its_whole_line_would_be) {
    const std::vector<std::string> values = {
        "ab\x01z",     // a control character
        "\xe2\x82",    // a UTF-8 character cut short, just before the reason's blank
        "\xff",        // no UTF-8 at all
        "\xc3\xa9\n",  // a printable character, then a line break
        "\x7f",        // DEL
        "\xc2\x85",    // a C1 control character
        "20\t",        // a good number, then a tab
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(printable(value));
        FakeEnvironment environment{.variables = {{"KORVEX_AGENT_PING_INTERVAL", value}}};
        const AgentSettings settings = read_settings(environment.lookup(), 1);
        ASSERT_EQ(settings.refusals.size(), 1U);
        EXPECT_EQ(settings.refusals[0].reason,
                  printable("KORVEX_AGENT_PING_INTERVAL=" + value +
                            " is not a whole number of seconds from 0 to 86400"));
    }
}

// A row that warns says what the agent goes on with, for the warning's "; using ..."; no other
// row does, since no other row's refusal leaves the agent running on a default.
TEST(settings_test, exactly_the_rows_that_warn_name_what_they_use_instead) {
    const auto says_what_a_warning_uses = [](const auto& row) {
        if constexpr (requires { row.on_refused; }) {
            return (row.on_refused == OnRefused::warn) == (row.used_instead != nullptr);
        } else {
            return true;  // the watchdog's pair refuses nothing
        }
    };
    const bool every_row = std::apply(
        [&](const auto&... rows) { return (says_what_a_warning_uses(rows) && ...); }, kEnvironment);
    EXPECT_TRUE(every_row);
}

}  // namespace
}  // namespace korvex
