#include "net/proxy_connect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::net {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ws::Url target(std::string host, std::uint16_t port) {
    return ws::Url{ws::Scheme::wss, std::move(host), port, "", "/agent/socket"};
}

TEST(net_proxy_connect_test, proxy_urls) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* authorization;
    };
    const std::vector<Case> cases{
        {"http://proxy.lan:3128", "proxy.lan", 3128, ""},
        {"http://proxy.lan:3128/", "proxy.lan", 3128, ""},  // a path means nothing
        {"HTTP://proxy.lan", "proxy.lan", 80, ""},          // scheme in any case
        {"proxy.lan:8080", "proxy.lan", 8080, ""},          // no scheme: http
        {"http://10.0.0.1:3128", "10.0.0.1", 3128, ""},     //
        {"http://[fd00::1]:3128", "[fd00::1]", 3128, ""},   // brackets stay
        {"http://[::1]", "[::1]", 80, ""},                  //
        {"http://u:p@proxy.lan:3128", "proxy.lan", 3128, "Basic dTpw"},
        {"http://u@proxy.lan:3128", "proxy.lan", 3128, "Basic dTo="},   // no password
        {"http://:p@proxy.lan:3128", "proxy.lan", 3128, "Basic OnA="},  // no user
        // percent-decoded: "us@r" and "p:ss/w"; the last '@' ends the user information
        {"http://us%40r:p%3ass%2Fw@proxy.lan:3128", "proxy.lan", 3128, "Basic dXNAcjpwOnNzL3c="},
        {"http://u:p@ss@proxy.lan:3128", "proxy.lan", 3128, "Basic dTpwQHNz"},
    };
    for (const Case& c : cases) {
        const auto proxy = parse_proxy_url(c.text, "https_proxy");
        ASSERT_TRUE(proxy) << c.text << ": " << proxy.error().render();
        EXPECT_EQ(proxy->host, c.host) << c.text;
        EXPECT_EQ(proxy->port, c.port) << c.text;
        EXPECT_EQ(proxy->authorization, c.authorization) << c.text;
    }
}

TEST(net_proxy_connect_test, proxy_url_errors_never_show_the_value) {
    struct Case {
        const char* text;
        const char* error;
    };
    const std::vector<Case> cases{
        {"socks5://u:secret@proxy.lan:1080",
         "proxy error: ALL_PROXY names a socks5:// proxy; only http:// proxies are supported"},
        {"HTTPS://u:secret@proxy.lan",
         "proxy error: ALL_PROXY names a https:// proxy; only http:// proxies are supported"},
        {"http://u:secret@", "proxy error: ALL_PROXY is not a valid proxy URL: no host"},
        {"http://u:secret@proxy.lan:99999",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid host or port"},
        {"http://u:secret@proxy.lan:",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid host or port"},
        {"http://u:secret@proxy.lan:0",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid host or port"},
        {"http://u:secret@pro xy.lan",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid host or port"},
        {"http://u:secret@[fd00::1",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid host or port"},
        {"http://u:secret@a:1:2",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid host or port"},
        {"http://u:secret%4@proxy.lan",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid percent-encoding in the user "
         "information"},
        {"http://u:secret%zz@proxy.lan",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid percent-encoding in the user "
         "information"},
        {"1http://u:secret@proxy.lan",
         "proxy error: ALL_PROXY is not a valid proxy URL: invalid scheme"},
    };
    for (const Case& c : cases) {
        const auto proxy = parse_proxy_url(c.text, "ALL_PROXY");
        ASSERT_FALSE(proxy) << c.text;
        EXPECT_EQ(proxy.error().render(), c.error) << c.text;
        EXPECT_EQ(proxy.error().render().find("secret"), std::string::npos) << c.text;
    }
}

TEST(net_proxy_connect_test, connect_request_names_the_host_and_carries_the_credentials) {
    const Proxy anonymous{"proxy.lan", 3128, ""};
    EXPECT_EQ(connect_request(anonymous, target("korvex.example", 443)),
              "CONNECT korvex.example:443 HTTP/1.1\r\nHost: korvex.example:443\r\n\r\n");
    const Proxy with_credentials{"proxy.lan", 3128, "Basic dTpw"};
    EXPECT_EQ(connect_request(with_credentials, target("[::1]", 4000)),
              "CONNECT [::1]:4000 HTTP/1.1\r\nHost: [::1]:4000\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(net_proxy_connect_test, connect_replies) {
    struct Case {
        const char* what;
        std::string reply;
        std::optional<std::size_t> head;  // when the tunnel is open
        const char* error;                // otherwise, if the reply is complete enough
    };
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::vector<Case> cases{
        {"200", ok, ok.size(), nullptr},
        {"HTTP/1.0 (tinyproxy)", "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n",
         55, nullptr},
        {"any 2xx", "HTTP/1.1 204\r\n\r\n", 16, nullptr},
        {"bare LF line ends", "HTTP/1.1 200 OK\nVia: p\n\n", 24, nullptr},
        {"incomplete status line", "HTTP/1.1 200 Conn", std::nullopt, nullptr},
        {"incomplete head", "HTTP/1.1 200 OK\r\nVia: p\r\n", std::nullopt, nullptr},
        {"empty", "", std::nullopt, nullptr},
        {"407 at once, before the head ends", "HTTP/1.1 407 Proxy Authentication Required\r\n",
         std::nullopt, "proxy error: 407 Proxy Authentication Required"},
        {"403 with the proxy's own words", "HTTP/1.0 403 Access violation\r\n\r\n", std::nullopt,
         "proxy error: 403 Access violation"},
        {"no reason phrase", "HTTP/1.1 502\r\n\r\n", std::nullopt, "proxy error: 502"},
        {"101 is no success", "HTTP/1.1 101 Switching Protocols\r\n\r\n", std::nullopt,
         "proxy error: 101 Switching Protocols"},
        {"unprintable reason", "HTTP/1.1 403 No\x1b[31m\xff\r\n", std::nullopt,
         "proxy error: 403 No?[31m?"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n", std::nullopt,
         "proxy error: malformed CONNECT reply: invalid status line"},
        {"HTTP/2", "HTTP/2 200\r\n\r\n", std::nullopt,
         "proxy error: malformed CONNECT reply: invalid status line"},
        {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", std::nullopt,
         "proxy error: malformed CONNECT reply: invalid status line"},
        {"status glued to the reason", "HTTP/1.1 200OK\r\n\r\n", std::nullopt,
         "proxy error: malformed CONNECT reply: invalid status line"},
        {"head too long", "HTTP/1.1 200 OK\r\n" + std::string(kMaxConnectReplySize, 'x'),
         std::nullopt, "proxy error: CONNECT reply head longer than 16384 bytes"},
    };
    for (const Case& c : cases) {
        const auto verdict = check_connect_reply(bytes_of(c.reply));
        if (c.error != nullptr) {
            ASSERT_FALSE(verdict) << c.what;
            EXPECT_EQ(verdict.error().render(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(verdict) << c.what << ": " << verdict.error().render();
        EXPECT_EQ(*verdict, c.head) << c.what;
    }
}

TEST(net_proxy_connect_test, bytes_after_the_head_are_not_part_of_it) {
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01";
    const auto verdict = check_connect_reply(bytes_of(reply));
    ASSERT_TRUE(verdict && *verdict);
    EXPECT_EQ(**verdict, reply.size() - 3);
}

}  // namespace
}  // namespace korvex::net
