/*
 * Runs two tables of inputs: one through printable(), which escapes a whole text, and one through
 * printable_field(), which also cuts the result at a limit. Each row's description is shown when
 * its expectation fails.
 */
#include "base/printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex {
namespace {

struct Case {
    const char* what;
    std::string text;
    std::string expected;
};

TEST(printable_test, escapes_control_characters_and_keeps_everything_else) {
    const std::vector<Case> cases{
        {"plain ASCII is kept", "https://k.example/w/7?a=1&b=2", "https://k.example/w/7?a=1&b=2"},
        {"non-ASCII letters, symbols and emoji are kept", "\u00fc\u2714 \U0001F600 \u4e2d",
         "\u00fc\u2714 \U0001F600 \u4e2d"},
        {"backslashes are kept", R"(C:\dev\u001b)", R"(C:\dev\u001b)"},
        {"tab, line feed and carriage return take their short escapes", "a\tb\nc\rd",
         R"(a\tb\nc\rd)"},
        {"NUL", std::string("a\0b", 3), R"(a\u0000b)"},
        {"ESC of an ANSI sequence (retitle, clear)", "\x1b]0;owned\x07\x1b[2J",
         R"(\u001b]0;owned\u0007\u001b[2J)"},
        {"the last C0 character", "\x1f", R"(\u001f)"},
        {"DEL", "\x7f", R"(\u007f)"},
        {"the first C1 character", "\u0080", R"(\u0080)"},
        {"CSI as one C1 character", "\u009b2J", R"(\u009b2J)"},
        {"the last C1 character", "\u009f", R"(\u009f)"},
        {"the first character after C1 is kept", "\u00a0", "\u00a0"},
        {"a byte that is no UTF-8", "a\xff", R"(a\xff)"},
        {"a lone continuation byte", "\x9b", R"(\x9b)"},
        {"a sequence cut short is escaped byte by byte", "\xe2\x9c", R"(\xe2\x9c)"},
        {"an encoded surrogate is no UTF-8", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"an overlong ESC is no UTF-8", "\xc0\x9b", R"(\xc0\x9b)"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.expected) << c.what;
        // What printable() writes is already printable.
        EXPECT_EQ(printable(printable(c.text)), printable(c.text)) << c.what;
    }
}

// whole_length counts unescaped bytes and may exceed the head's size. The limit bounds the printed
// bytes before the cut mark; the mark itself comes on top.
struct FieldCase {
    const char* what;
    std::string head;
    std::size_t whole_length;
    std::size_t limit;
    std::string expected;
};

TEST(printable_test, cuts_a_field_between_characters_and_says_how_much) {
    // The check mark takes 3 bytes, so after "ab" it would reach 5, past a limit of 4, and 5 - 2 =
    // 3 bytes count as cut. ESC prints as 6 bytes, so "ab" and ESC need 8; at a limit of 7 the cut
    // is still 1, its unescaped size.
    const std::vector<FieldCase> cases{
        {"fits exactly: no mark", "abcd", 4, 4, "abcd"},
        {"one byte too long", "abcde", 5, 4, "abcd\u2026[1 bytes cut]"},
        {"only the head is at hand: the rest counts as cut", "abcd", 1000, 8,
         "abcd\u2026[996 bytes cut]"},
        {"a character is never split", "ab\u2714", 5, 4, "ab\u2026[3 bytes cut]"},
        {"an escape is never split", "ab\x1b", 3, 7, "ab\u2026[1 bytes cut]"},
        {"an escape that fits", "ab\x1b", 3, 8, R"(ab\u001b)"},
        {"escapes count at their printed length", "\n\n\n", 3, 4, "\\n\\n\u2026[1 bytes cut]"},
        {"nothing fits", "abc", 3, 0, "\u2026[3 bytes cut]"},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(printable_field(c.head, c.whole_length, c.limit), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace korvex
