#include "net/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvex::net {
namespace {

TEST(net_proxy_env_test, no_proxy_entries) {
    struct Case {
        const char* no_proxy;
        const char* host;
        std::uint16_t port;
        bool bypassed;
    };
    const std::vector<Case> cases{
        {"", "example.com", 443, false},                          // nothing listed
        {"*", "example.com", 443, true},                          // everything
        {" * ", "10.0.0.1", 80, true},                            // blanks around an entry
        {"*.", "example.com", 443, false},                        // a wildcard only alone
        {"example.com", "example.com", 443, true},                // the name itself
        {"example.com", "plc.example.com", 443, true},            // a name below it
        {"example.com", "a.b.example.com", 443, true},            // any depth
        {"example.com", "badexample.com", 443, false},            // a suffix, not a domain
        {"example.com", "example.com.evil", 443, false},          // the end counts
        {"plc.example.com", "example.com", 443, false},           // not upwards
        {".example.com", "example.com", 443, true},               // a leading dot is dropped
        {".example.com", "plc.example.com", 443, true},           //
        {"*.example.com", "plc.example.com", 443, true},          // so is a leading "*."
        {"EXAMPLE.com", "plc.Example.COM", 443, true},            // case is ignored
        {"example.com.", "plc.example.com", 443, true},           // a trailing dot is ignored
        {"example.com", "plc.example.com.", 443, true},           //
        {"a.org, example.com ,b.org", "example.com", 443, true},  // a list
        {"a.org,,b.org", "example.com", 443, false},              // empty entries skipped
        {"example.com:8443", "example.com", 8443, true},          // with the port
        {"example.com:8443", "example.com", 443, false},          // another port
        {"example.com:http", "example.com", 80, false},           // not a port: ignored
        {"10.1.2.3", "10.1.2.3", 80, true},                       // an address
        {"10.1.2.3", "10.1.2.4", 80, false},                      //
        {"10.1.2.3:4000", "10.1.2.3", 4000, true},                // an address and port
        {"10.1.2.3:4000", "10.1.2.3", 4001, false},               //
        {"10.0.0.0/8", "10.200.3.4", 80, true},                   // a CIDR range
        {"10.0.0.0/8", "11.0.0.1", 80, false},                    //
        {"192.168.4.0/23", "192.168.5.255", 80, true},            // a prefix inside a byte
        {"192.168.4.0/23", "192.168.6.0", 80, false},             //
        {"0.0.0.0/0", "203.0.113.9", 80, true},                   // every IPv4 address
        {"0.0.0.0/0", "::1", 80, false},                          // but no IPv6 one
        {"10.0.0.0/33", "10.0.0.1", 80, false},                   // a prefix too long
        {"10.0.0.0/x", "10.0.0.1", 80, false},                    // not a prefix
        {"::1", "::1", 80, true},                                 // IPv6
        {"[::1]", "::1", 80, true},                               // in brackets
        {"::0:1", "::1", 80, true},                               // compared as addresses
        {"[::1]:4000", "::1", 4000, true},                        // with a port
        {"[::1]:4000", "::1", 4001, false},                       //
        {"fd00::/8", "fd12:3456::1", 443, true},                  // an IPv6 range
        {"fd00::/8", "fe80::1", 443, false},                      //
        {"127.0.0.1", "localhost", 80, false},                    // names are not looked up
        {"localhost", "127.0.0.1", 80, false},                    //
        {"1.2.3.4", "4.1.2.3.4", 80, false},                      // an address is no domain
        {"example.com", "10.0.0.1", 80, false},                   //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host, c.port), c.bypassed)
            << "no_proxy=" << c.no_proxy << " host=" << c.host << " port=" << c.port;
    }
}

TEST(net_proxy_env_test, which_variable_names_the_proxy) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        ws::Scheme scheme;
        Environment environment;
        std::optional<std::string> variable;  // the one whose value is used, none for direct
    };
    const std::vector<Case> cases{
        {"nothing set", ws::Scheme::wss, {}, std::nullopt},
        {"wss takes https_proxy", ws::Scheme::wss, {{"https_proxy", "a"}}, "https_proxy"},
        {"wss takes HTTPS_PROXY", ws::Scheme::wss, {{"HTTPS_PROXY", "a"}}, "HTTPS_PROXY"},
        {"wss ignores http_proxy", ws::Scheme::wss, {{"http_proxy", "a"}}, std::nullopt},
        {"ws takes http_proxy", ws::Scheme::ws, {{"http_proxy", "a"}}, "http_proxy"},
        {"ws takes HTTP_PROXY", ws::Scheme::ws, {{"HTTP_PROXY", "a"}}, "HTTP_PROXY"},
        {"ws ignores https_proxy", ws::Scheme::ws, {{"https_proxy", "a"}}, std::nullopt},
        {"lower case wins",
         ws::Scheme::wss,
         {{"https_proxy", "a"}, {"HTTPS_PROXY", "b"}},
         "https_proxy"},
        {"an empty value counts as unset",
         ws::Scheme::wss,
         {{"https_proxy", ""}, {"HTTPS_PROXY", "b"}},
         "HTTPS_PROXY"},
        {"all_proxy as the fallback", ws::Scheme::wss, {{"all_proxy", "a"}}, "all_proxy"},
        {"ALL_PROXY as the fallback", ws::Scheme::ws, {{"ALL_PROXY", "a"}}, "ALL_PROXY"},
        {"the scheme's own variable first",
         ws::Scheme::ws,
         {{"all_proxy", "a"}, {"HTTP_PROXY", "b"}},
         "HTTP_PROXY"},
        {"all_proxy before ALL_PROXY",
         ws::Scheme::ws,
         {{"all_proxy", "a"}, {"ALL_PROXY", "b"}},
         "all_proxy"},
        {"another scheme never", ws::Scheme::other, {{"all_proxy", "a"}}, std::nullopt},
        {"no_proxy bypasses",
         ws::Scheme::wss,
         {{"https_proxy", "a"}, {"no_proxy", "host.example"}},
         std::nullopt},
        {"NO_PROXY bypasses",
         ws::Scheme::wss,
         {{"https_proxy", "a"}, {"NO_PROXY", "*"}},
         std::nullopt},
        {"no_proxy wins over NO_PROXY",
         ws::Scheme::wss,
         {{"https_proxy", "a"}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}},
         "https_proxy"},
        {"an empty no_proxy counts as unset",
         ws::Scheme::wss,
         {{"https_proxy", "a"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
         std::nullopt},
        {"no_proxy naming another host",
         ws::Scheme::wss,
         {{"https_proxy", "a"}, {"no_proxy", "example.host"}},
         "https_proxy"},
    };
    for (const Case& c : cases) {
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        const auto setting = proxy_setting(c.scheme, "host.example", 443, lookup);
        ASSERT_EQ(setting.has_value(), c.variable.has_value()) << c.what;
        if (setting) {
            EXPECT_EQ(setting->variable, *c.variable) << c.what;
            EXPECT_EQ(setting->value, c.environment.at(*c.variable)) << c.what;
        }
    }
}

}  // namespace
}  // namespace korvex::net
