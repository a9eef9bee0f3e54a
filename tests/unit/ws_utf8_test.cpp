#include "ws/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ws_test_frames.hpp"

namespace korvex::ws {
namespace {

using test::bytes_of;

std::string verdict(std::string_view text) {
    const auto result = validate_utf8(bytes_of(text));
    return result ? "ok" : result.error().message;
}

TEST(utf8_test, validates_whole_texts) {
    struct Row {
        const char* what;
        std::string_view text;
        std::string verdict;
    };
    const Row rows[] = {
        {"empty", "", "ok"},
        {"long ASCII run", "0123456789abcdefghijklmnopqrstuvwxyz", "ok"},
        {"two, three and four byte forms", "\xC2\xA9 \xE2\x9C\x94 \xF0\x9F\x98\x80", "ok"},
        {"edges of the ranges", "\x7F \xDF\xBF \xEF\xBF\xBF \xF4\x8F\xBF\xBF \xEE\x80\x80", "ok"},
        {"lone continuation byte", "abc\x80",
         "UTF-8 encoding error: invalid utf-8 sequence of 1 bytes from index 3"},
        {"overlong two-byte form", "\xC0\xAF",
         "UTF-8 encoding error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong three-byte form", "\xE0\x80\xAF",
         "UTF-8 encoding error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"surrogate", "ok\xED\xA0\x80",
         "UTF-8 encoding error: invalid utf-8 sequence of 1 bytes from index 2"},
        {"above U+10FFFF", "\xF4\x90\x80\x80",
         "UTF-8 encoding error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"F5 lead byte", "\xF5\x80\x80\x80",
         "UTF-8 encoding error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"sequence broken after two bytes",
         "12345678\xE2\x9C"
         "A",
         "UTF-8 encoding error: invalid utf-8 sequence of 2 bytes from index 8"},
        {"sequence broken after three bytes", "\xF0\x9F\x98 ",
         "UTF-8 encoding error: invalid utf-8 sequence of 3 bytes from index 0"},
        {"truncated at the end", "abcdefghij\xF0\x9F\x98",
         "UTF-8 encoding error: incomplete utf-8 byte sequence from index 10"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(verdict(row.text), row.verdict) << row.what;
    }
}

// Every way of cutting a valid text in two is still valid: a code point may straddle pieces.
TEST(utf8_test, accepts_code_points_split_between_pieces) {
    const auto text = bytes_of("a\xC2\xA9\xE2\x9C\x94\xF0\x9F\x98\x80z");
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Validator validator;
        ASSERT_TRUE(validator.feed(std::span(text).first(cut))) << cut;
        ASSERT_TRUE(validator.feed(std::span(text).subspan(cut))) << cut;
        EXPECT_TRUE(validator.finish()) << cut;
    }
}

TEST(utf8_test, reports_positions_across_pieces_and_unfinished_code_points) {
    Utf8Validator validator;
    ASSERT_TRUE(validator.feed(bytes_of("0123\xF0\x9F")));
    EXPECT_EQ(validator.finish().error().message,
              "UTF-8 encoding error: incomplete utf-8 byte sequence from index 4");
    const auto broken = validator.feed(bytes_of("\x98X"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message,
              "UTF-8 encoding error: invalid utf-8 sequence of 3 bytes from index 4");

    validator.reset();
    EXPECT_TRUE(validator.feed(bytes_of("fresh")));
    EXPECT_TRUE(validator.finish());
}

}  // namespace
}  // namespace korvex::ws
