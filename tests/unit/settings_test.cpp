#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <string>
#include <vector>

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
    ASSERT_TRUE(settings.ping_interval);
    EXPECT_EQ(settings.ping_interval->seconds, std::chrono::seconds(5));
    EXPECT_TRUE(settings.ping_interval->set_in_environment);
    EXPECT_EQ(settings.line, (session::LineSettings{.data_bits = 7,
                                                    .parity = session::Parity::even,
                                                    .flow = session::FlowControl::rts_cts}));
    EXPECT_EQ(settings.hold, 64U * 1024);
    EXPECT_EQ(settings.secret, "s3cret");
    EXPECT_EQ(settings.connect.tls.ca_file, "/etc/ca.pem");
    EXPECT_EQ(settings.connect.tls.client_certificate, "/etc/client.crt");
    EXPECT_EQ(settings.connect.tls.client_key, "/etc/client.key");
    EXPECT_EQ(settings.connect.tls.credentials_directory, "/run/credentials/k");
    // Set proxy variables are kept as written, an empty one too (proxy_setting skips it).
    EXPECT_EQ(settings.connect.proxy_variables,
              (std::map<std::string, std::string, std::less<>>{
                  {"NO_PROXY", ""}, {"https_proxy", "http://proxy:3128"}}));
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
    ASSERT_TRUE(settings.ping_interval);
    EXPECT_EQ(settings.ping_interval->seconds, session::kDefaultPingInterval);
    EXPECT_FALSE(settings.ping_interval->set_in_environment);  // the default, not set
    EXPECT_EQ(settings.line, session::LineSettings{});
    EXPECT_EQ(settings.hold, 0U);
    // An unset secret differs from an empty one: the empty one is the secret.
    EXPECT_EQ(settings.secret, std::nullopt);
    environment.variables["KORVEX_AGENT_SECRET"] = "";
    EXPECT_EQ(read_settings(environment.lookup(), 4242).secret, "");
    EXPECT_TRUE(settings.connect.proxy_variables.empty());
    EXPECT_EQ(settings.connect.tls.credentials_directory, "");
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
    ASSERT_FALSE(settings.ping_interval);  // main warns with this reason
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
    EXPECT_FALSE(session.ping_interval.set_in_environment);
}

// main refuses to start over refused line settings; were a session made from them all the same,
// it would not run on a default line.
TEST(settings_test, refused_line_settings_give_no_session) {
    FakeEnvironment environment{.variables = {{"KORVEX_AGENT_FLOW", "hardware"}}};
    const AgentSettings settings = read_settings(environment.lookup(), 1);
    ASSERT_FALSE(settings.line);
    EXPECT_EQ(
        settings.line.error(),
        std::vector<std::string>{"KORVEX_AGENT_FLOW=hardware is not none, rtscts or xonxoff"});
    EXPECT_THROW((void)session_settings(cli::Args{}, cli::DeviceIdentity{}, settings),
                 std::bad_expected_access<std::vector<std::string>>);
}

}  // namespace
}  // namespace korvex
