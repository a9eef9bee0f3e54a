/*
 * Checks the pieces that open a session: the endpoint address, the choice of the secret, and the
 * hello text that carries it. Each test is a table run through one function whose result depends
 * on its arguments alone, so the rows need no set-up and can be read separately. The environment's
 * value is handed in as an argument and not read from the process.
 */
#include "session/hello.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvex::session {
namespace {

// The fixed path is appended to the text as it stands, without parsing it as a URL. That is why a
// query ends up in front of the path, and why "///" shrinks to nothing before the path is added.
TEST(hello_test, endpoint_url_drops_every_trailing_solidus) {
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

// An empty option counts as not given, but an empty credential is a choice and hides the
// environment. A credential or environment value that is not UTF-8 is passed over, while the
// option is taken unchecked. One line end is cut from a credential: "cred\r\n" gives cred,
// "cred\n\n" keeps one line feed.
TEST(hello_test, resolve_secret_prefers_option_then_credential_then_environment) {
    struct Case {
        const char* what;
        std::string option;
        std::optional<std::string> credential;
        const char* env;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"none of them", "", std::nullopt, nullptr, ""},
        {"option only", "s3", std::nullopt, nullptr, "s3"},
        {"option wins over the environment", "opt", std::nullopt, "env", "opt"},
        {"environment when the option is empty", "", std::nullopt, "env", "env"},
        {"environment set but empty", "", std::nullopt, "", ""},
        {"environment in UTF-8", "", std::nullopt, "p\u00e4ss\U0001F511", "p\u00e4ss\U0001F511"},
        {"environment not UTF-8 counts as unset", "", std::nullopt, "ab\xff", ""},
        {"a truncated sequence is not UTF-8", "", std::nullopt, "ab\xc3", ""},
        {"an overlong form is not UTF-8", "", std::nullopt, "\xc0\xaf", ""},
        {"a surrogate is not UTF-8", "", std::nullopt, "\xed\xa0\x80", ""},
        {"above U+10FFFF is not UTF-8", "", std::nullopt, "\xf4\x90\x80\x80", ""},
        {"the option is taken as given", "\xff", std::nullopt, "env", "\xff"},
        {"option wins over the credential", "opt", "cred", "env", "opt"},
        {"credential wins over the environment", "", "cred", "env", "cred"},
        {"credential alone", "", "cred", nullptr, "cred"},
        {"one line end is dropped", "", "cred\n", "env", "cred"},
        {"so is CR LF", "", "cred\r\n", "env", "cred"},
        {"only one", "", "cred\n\n", "env", "cred\n"},
        {"inner line ends and blanks stay", "", " a\nb ", "env", " a\nb "},
        {"an empty credential is an empty secret", "", "", "env", ""},
        {"so is a lone line end", "", "\n", "env", ""},
        {"a credential not UTF-8 counts as none", "", "ab\xff", "env", "env"},
        {"so does one cut short", "", "ab\xc3\n", nullptr, ""},
    };
    for (const Case& c : cases) {
        // A null env stands for an unset variable and must become nullopt, as building a
        // std::string from a null pointer is undefined. A variable set to empty stays a present
        // value.
        const std::optional<std::string> env =
            c.env != nullptr ? std::optional<std::string>(c.env) : std::nullopt;
        EXPECT_EQ(resolve_secret(c.option, c.credential, env), c.expected) << c.what;
    }
}

// Members come out as baud, device, key, secret, t, without blanks, and the comparison is of
// bytes, so another order fails even though the JSON would mean the same.
TEST(hello_test, hello_is_compact_json_in_member_name_order) {
    struct Case {
        const char* what;
        std::uint32_t baud;
        // A std::string rather than a C string, because the row with control characters holds a
        // NUL byte and passes its length of 4 explicitly.
        std::string device;
        std::string key;
        std::string secret;
        std::string expected;
    };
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
