#include "ws/url_redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::ws {
namespace {

struct Case {
    const char* what;
    std::string url;
    std::string shown;
};

TEST(ws_url_redaction_test, hides_only_the_password_of_the_user_information) {
    const std::vector<Case> cases{
        {"no user information", "ws://127.0.0.1:4000", "ws://127.0.0.1:4000"},
        {"a user name only", "ws://alice@host:4000/base", "ws://alice@host:4000/base"},
        {"user and password", "ws://alice:PASS@host", "ws://alice:***@host"},
        {"with port, path and query", "wss://alice:s3cr%40t@k.example:8443/base?x=1",
         "wss://alice:***@k.example:8443/base?x=1"},
        {"an empty password hides nothing", "ws://alice:@host", "ws://alice:@host"},
        {"an empty user name", "ws://:PASS@host", "ws://:***@host"},
        {"a ':' in the password", "ws://alice:pa:ss@host", "ws://alice:***@host"},
        {"an unencoded '@' in the password: up to the last '@'", "ws://alice:p@ss@host",
         "ws://alice:***@host"},
        {"an '@' in the path is no user information", "ws://host:4000/a:b@c",
         "ws://host:4000/a:b@c"},
        {"an '@' in the query is no user information", "ws://host?to=a:b@c", "ws://host?to=a:b@c"},
        {"an '@' in the fragment is no user information", "ws://host#a:b@c", "ws://host#a:b@c"},
        {"an IPv6 host without user information", "ws://[::1]:4000/x", "ws://[::1]:4000/x"},
        {"an IPv6 host with user information", "ws://alice:PASS@[::1]:4000/x",
         "ws://alice:***@[::1]:4000/x"},
        {"no scheme: the authority starts the text", "alice:PASS@host:4000", "alice:***@host:4000"},
        {"no scheme and no user information", "host:4000/agent", "host:4000/agent"},
        {R"(without "//", "a:b@c" is taken for user information: better hidden than shown)",
         "ws:alice:PASS@host", "ws:***@host"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_url_password(c.url), c.shown) << c.what;
    }
}

TEST(ws_url_redaction_test, finds_the_password_bytes) {
    EXPECT_EQ(find_url_password("ws://alice:PASS@host"), (TextRange{11, 4}));
    EXPECT_EQ(find_url_password("ws://alice@host"), std::nullopt);
    EXPECT_EQ(find_url_password("ws://alice:@host"), std::nullopt);
}

}  // namespace
}  // namespace korvex::ws
