/*
 * Pins the exact strings with which the agent introduces itself to the host: the endpoint it
 * connects to, the secret it presents, and the hello text that carries that secret beside baud
 * rate, device and key. Every test walks a table of inputs with the full expected string, so a
 * stray space or a changed escape fails a row. The inputs are passed as arguments, the
 * environment's value included, so no row depends on the process's own environment or on a
 * connection.
 */
#include "session/host_connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::session {
namespace {

TEST(host_connection_test, endpoint_url_drops_every_trailing_solidus) {
    // Only solidi at the very end of the text count, and the path is appended to whatever is left.
    // Thus "///" shrinks to nothing and gives the same result as the empty host, and a query ends
    // up in front of the path.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"ws://h:4000", "ws://h:4000/agent/socket"},
        {"ws://h:4000/", "ws://h:4000/agent/socket"},
        {"ws://h:4000///", "ws://h:4000/agent/socket"},          // all three go
        {"ws://h:4000/base/", "ws://h:4000/base/agent/socket"},  // a path prefix stays
        {"ws://h:4000/a//b", "ws://h:4000/a//b/agent/socket"},   // inner solidi stay
        {"ws://h:4000/?q=1", "ws://h:4000/?q=1/agent/socket"},   // nothing else is touched
        {" ws://h ", " ws://h /agent/socket"},                   // no trimming
        {"///", "/agent/socket"},
        {"", "/agent/socket"},
    };
    for (const auto& [host, expected] : cases) {
        EXPECT_EQ(endpoint_url(host), expected) << host;
    }
}

TEST(host_connection_test, resolve_secret_prefers_option_then_valid_environment) {
    struct Case {
        const char* what;
        std::string option;
        // Null means the variable is unset, while "" means set but empty. Both rows end in an
        // empty secret.
        const char* env;
        std::string expected;
    };
    // An empty option counts as not given, so it cannot hide a secret from the environment.
    // Validation applies to the environment alone and drops the value whole: "ab\xff" gives "",
    // not "ab", while the option "\xff" passes unchanged.
    const std::vector<Case> cases{
        {"neither", "", nullptr, ""},
        {"option only", "s3", nullptr, "s3"},
        {"option wins over the environment", "opt", "env", "opt"},
        {"environment when the option is empty", "", "env", "env"},
        {"environment set but empty", "", "", ""},
        {"environment in UTF-8", "", "p\u00e4ss\U0001F511", "p\u00e4ss\U0001F511"},
        {"environment not UTF-8 counts as unset", "", "ab\xff", ""},
        {"a truncated sequence is not UTF-8", "", "ab\xc3", ""},
        {"an overlong form is not UTF-8", "", "\xc0\xaf", ""},
        {"a surrogate is not UTF-8", "", "\xed\xa0\x80", ""},
        {"above U+10FFFF is not UTF-8", "", "\xf4\x90\x80\x80", ""},
        {"the option is taken as given", "\xff", "env", "\xff"},
    };
    for (const Case& c : cases) {
        cli::Args args;
        args.secret = c.option;
        EXPECT_EQ(resolve_secret(args, c.env), c.expected) << c.what;
    }
}

TEST(host_connection_test, hello_is_compact_json_in_member_name_order) {
    struct Case {
        const char* what;
        std::uint32_t baud;
        std::string device;
        std::string key;
        std::string secret;
        std::string expected;
    };
    // 4294967295 is the top of the 32-bit range and would come out as -1 if it passed through a
    // signed 32-bit type. The row of control characters gives its length, 4, because the leading
    // NUL would otherwise end the string at once.
    const std::vector<Case> cases{
        {"the defaults", 115200, "/dev/ttyUSB0", "agent-dev-ttyUSB0", "",
         R"({"baud":115200,"device":"/dev/ttyUSB0","key":"agent-dev-ttyUSB0","secret":"","t":"hello"})"},
        {"largest rate, a secret", 4294967295U, "d", "k", "s",
         R"({"baud":4294967295,"device":"d","key":"k","secret":"s","t":"hello"})"},
        {"quotation mark and reverse solidus escaped, solidus raw", 9600, "a\"b\\c/d", "k", "",
         R"({"baud":9600,"device":"a\"b\\c/d","key":"k","secret":"","t":"hello"})"},
        {"short escapes for the five named controls", 9600, "\b\t\n\f\r", "k", "",
         R"({"baud":9600,"device":"\b\t\n\f\r","key":"k","secret":"","t":"hello"})"},
        {"other controls as lowercase \\u00XX", 9600, std::string("\x00\x01\x1b\x1f", 4), "k", "",
         R"({"baud":9600,"device":"\u0000\u0001\u001b\u001f","key":"k","secret":"","t":"hello"})"},
        {"DEL and non-ASCII stay raw", 9600, "\x7f\u00e9\u2714\U0001F600", "k\u00fc", "p\u00e4",
         "{\"baud\":9600,\"device\":\"\x7f\u00e9\u2714\U0001F600\",\"key\":\"k\u00fc\","
         "\"secret\":\"p\u00e4\",\"t\":\"hello\"}"},
        {"bytes that are not UTF-8 become U+FFFD", 9600, "a\xffz", "k", "",
         "{\"baud\":9600,\"device\":\"a\uFFFDz\",\"key\":\"k\",\"secret\":\"\",\"t\":\"hello\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hello_text(c.baud, c.device, c.key, c.secret), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace korvex::session
