#include "ws/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex::ws {
namespace {

std::string failure(std::string_view text) {
    const auto url = parse_url(text);
    return url ? "parsed" : url.error().render();
}

TEST(url_test, splits_endpoint_urls) {
    struct Row {
        std::string_view text;
        Scheme scheme;
        std::string host;
        std::uint16_t port;
        std::string host_header;
        std::string target;
    };
    const Row rows[] = {
        {"ws://h:4000/agent/socket", Scheme::ws, "h", 4000, "h:4000", "/agent/socket"},
        {"ws://h/agent/socket", Scheme::ws, "h", 80, "h", "/agent/socket"},  // default ws port
        {"wss://h.example/agent/socket", Scheme::wss, "h.example", 443, "h.example",
         "/agent/socket"},
        {"ws://h:4000", Scheme::ws, "h", 4000, "h:4000", "/"},  // no path: "/"
        {"ws://h/base/agent/socket?x=1&y=%41", Scheme::ws, "h", 80, "h",
         "/base/agent/socket?x=1&y=%41"},
        // User information is dropped from the Host header, the port stays.
        {"ws://user:pw@h:4000/agent/socket", Scheme::ws, "h", 4000, "h:4000", "/agent/socket"},
        {"ws://@h/a", Scheme::ws, "h", 80, "h", "/a"},
        // IPv6 literals keep their brackets in host and Host header.
        {"ws://[::1]:4000/agent/socket", Scheme::ws, "[::1]", 4000, "[::1]:4000", "/agent/socket"},
        {"wss://[fe80::1:2]/s", Scheme::wss, "[fe80::1:2]", 443, "[fe80::1:2]", "/s"},
        {"ws://127.0.0.1:0/", Scheme::ws, "127.0.0.1", 0, "127.0.0.1:0", "/"},
        {"ws://h:65535/", Scheme::ws, "h", 65535, "h:65535", "/"},
        {"ws://h:004000/", Scheme::ws, "h", 4000, "h:004000", "/"},
        // Another scheme with a written port parses; the caller fails it after connecting.
        {"http://h:8080/agent/socket", Scheme::other, "h", 8080, "h:8080", "/agent/socket"},
        {"WS://h:1/", Scheme::other, "h", 1, "h:1", "/"},  // only exactly "ws" is ws
    };
    for (const auto& row : rows) {
        const auto url = parse_url(row.text);
        ASSERT_TRUE(url.has_value()) << row.text << ": " << url.error().render();
        EXPECT_EQ(url->scheme, row.scheme) << row.text;
        EXPECT_EQ(url->host, row.host) << row.text;
        EXPECT_EQ(url->port, row.port) << row.text;
        EXPECT_EQ(url->host_header, row.host_header) << row.text;
        EXPECT_EQ(url->target, row.target) << row.text;
    }
}

TEST(url_test, address_host_drops_ipv6_brackets_only) {
    EXPECT_EQ(parse_url("ws://[::1]:4000/")->address_host(), "::1");
    EXPECT_EQ(parse_url("ws://localhost:4000/")->address_host(), "localhost");
}

TEST(url_test, without_brackets_takes_off_a_whole_pair_and_nothing_else) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[::1]", "::1"},
        {"[fe80::1%25eth0]", "fe80::1%25eth0"},
        {"[]", ""},                // a pair around nothing
        {"::1", "::1"},            // already bare
        {"10.0.0.1", "10.0.0.1"},  // not a literal in brackets
        {"example.com", "example.com"},
        {"[::1", "[::1"},  // half a pair stays as written
        {"::1]", "::1]"},
        {"[", "["},
        {"]", "]"},
        {"", ""},
        {"[::1]:443", "[::1]:443"},  // a port behind the pair: not a host alone
    };
    for (const auto& [host, bare] : cases) {
        EXPECT_EQ(without_brackets(host), bare) << host;
    }
}

TEST(url_test, refuses_texts_that_are_no_uri_with_the_parsers_reason) {
    struct Row {
        std::string text;
        std::string reason;
    };
    const Row rows[] = {
        {"", "empty string"},
        {"ws://h/" + std::string(65534 - 7, 'a'), "uri too long"},  // 65534 bytes
        {"ws://h/agent socket", "invalid uri character"},           // space
        {"ws://h/\x01", "invalid uri character"},                   // control
        {"ws://h/\xC3\xA9", "invalid uri character"},               // non-ASCII
        {"ws://h/a{b}", "invalid uri character"},
        {"ws://h/a\"b", "invalid uri character"},
        {"ws://h/a[1]", "invalid uri character"},  // brackets outside the host
        {"/a[1]", "invalid uri character"},
        {"ws://h/agent#frag", "invalid format"},  // WebSocket URIs have no fragment
        {"?x=1", "path does not start with slash"},
        {"ws:/agent/socket", "authority missing"},
        {"h:4000/agent/socket", "scheme missing"},  // "ws://" forgotten
        {"localhost/agent/socket", "scheme missing"},
        {"localhost", "scheme missing"},
        {"ws:h/agent/socket", "scheme missing"},
        {"://h/agent/socket", "scheme missing"},
        {std::string(65, 'w') + "://h/", "scheme too long"},
        {"1ws://h/", "invalid scheme"},
        {"w_s://h/", "invalid scheme"},
        {"ws://a@b@h/", "invalid authority"},  // two at signs
        {"ws://h:1:2/", "invalid authority"},
        {"ws://:4000/", "invalid authority"},  // port without host
        {"ws://u@:4000/", "invalid authority"},
        {"ws://[::1/", "invalid authority"},  // unclosed bracket
        {"ws://[::1]x/", "invalid authority"},
        {"ws://[1.2.3.4]/", "invalid authority"},  // no colon: not IPv6
        {"ws://[::g]/", "invalid authority"},
        {"ws://h[::1]/", "invalid authority"},
        {"ws://h:/", "invalid port"},
        {"ws://h:40a0/", "invalid port"},
        {"ws://h:65536/", "invalid port"},
        {"ws://h:99999999999999999999999/", "invalid port"},
        {"ws://[::1]:-1/", "invalid port"},
        {"ws://h?x=1", "path missing"},  // "/agent/socket" would land in the query
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failure(row.text), "HTTP format error: " + row.reason + ": " + row.reason)
            << row.text.substr(0, 80);
    }
    // One byte shorter than the limit is fine.
    EXPECT_EQ(parse_url("ws://h/" + std::string(65533 - 7, 'a'))->target.size(), 65533u - 6);
    EXPECT_EQ(failure(std::string(64, 'w') + "://h/"),
              "URL error: URL scheme not supported: URL scheme not supported");
}

TEST(url_test, refuses_urls_without_a_host_or_a_usable_scheme) {
    struct Row {
        std::string_view text;
        std::string error;
    };
    const Row rows[] = {
        {"/agent/socket", "URL error: No host name in the URL: No host name in the URL"},
        {"ws:///agent/socket", "URL error: No host name in the URL: No host name in the URL"},
        {"ws://user@/agent/socket",
         "URL error: URL contains empty host name: URL contains empty host name"},
        {"ws://@/agent/socket",
         "URL error: URL contains empty host name: URL contains empty host name"},
        {"http://h/agent/socket", "URL error: URL scheme not supported: URL scheme not supported"},
        {"wsx://h/agent/socket", "URL error: URL scheme not supported: URL scheme not supported"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failure(row.text), row.error) << row.text;
    }
}

}  // namespace
}  // namespace korvex::ws
