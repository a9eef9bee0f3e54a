#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace korvex::utf8 {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string shown(const Verdict& verdict) {
    if (verdict) {
        return "valid";
    }
    const Fault& fault = verdict.error();
    return std::string(fault.kind == Fault::Kind::invalid ? "invalid " : "incomplete ") +
           std::to_string(fault.length) + " at " + std::to_string(fault.index);
}

// The text fed in two pieces, cut at `cut`.
Verdict fed_in_two(std::span<const std::uint8_t> text, std::size_t cut) {
    Validator validator;
    if (Verdict fed = validator.feed(text.first(cut)); !fed) {
        return fed;
    }
    if (Verdict fed = validator.feed(text.subspan(cut)); !fed) {
        return fed;
    }
    return validator.finish();
}

// The text fed one byte at a time.
Verdict fed_bytewise(std::span<const std::uint8_t> text) {
    Validator validator;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (Verdict fed = validator.feed(text.subspan(i, 1)); !fed) {
            return fed;
        }
    }
    return validator.finish();
}

// Each text read both ways: its lossy form (one U+FFFD for each invalid sequence, spanned as far
// as it could still have begun a character) and the validator's verdict, "invalid N at I" naming
// the index of the sequence at fault and the N bytes of it before the one that breaks it.
TEST(utf8_test, lossy_text_and_validation_agree_on_every_text) {
    struct Row {
        std::string_view bytes;
        std::string_view lossy;
        std::string verdict;
    };
    const Row rows[] = {
        // empty
        {"", "", "valid"},
        // an ASCII run longer than a word, which the validator skips a word at a time
        {"0123456789abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghijklmnopqrstuvwxyz", "valid"},
        // two-, three- and four-byte forms
        {"\xC2\xA9 \xE2\x9C\x94 \xF0\x9F\x98\x80", "\xC2\xA9 \xE2\x9C\x94 \xF0\x9F\x98\x80",
         "valid"},
        // the first and the last character of every length: U+007F, U+0080, U+07FF, U+0800,
        // U+FFFF, U+10000, U+10FFFF
        {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "valid"},
        // the characters on either side of the surrogates: U+D7FF, U+E000
        {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80", "valid"},
        // a lone continuation byte, mid-text
        {"abc\x80z", "abc\uFFFDz", "invalid 1 at 3"},
        // two continuation bytes: each is a sequence of its own
        {"\x80\xBF", "\uFFFD\uFFFD", "invalid 1 at 0"},
        // overlong two-byte forms: C0 and C1 begin nothing, so every byte is replaced
        {"\xC0\xAF\xC1\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD", "invalid 1 at 0"},
        // an overlong three-byte form: E0 80 is no prefix of any character
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD", "invalid 1 at 0"},
        // an overlong four-byte form: F0 8F is no prefix of any character
        {"\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD", "invalid 1 at 0"},
        // an encoded surrogate (U+D800)
        {"ok\xED\xA0\x80", "ok\uFFFD\uFFFD\uFFFD", "invalid 1 at 2"},
        // above U+10FFFF through F4
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "invalid 1 at 0"},
        // above U+10FFFF through a first byte F5..FF, which begins nothing
        {"\xF5\x80\x80\x80\xFF", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", "invalid 1 at 0"},
        // a three-byte sequence broken after two bytes: one U+FFFD for the pair
        {"12345678\xE2\x9C"
         "A",
         "12345678\uFFFDA", "invalid 2 at 8"},
        // a four-byte sequence broken after three bytes by a space
        {"\xF0\x9F\x98 ", "\uFFFD ", "invalid 3 at 0"},
        // a sequence cut short mid-text by the first byte of the next character, which is kept
        {"\xE2\x9C\xF0\x9F\x98\x80", "\uFFFD\xF0\x9F\x98\x80", "invalid 2 at 0"},
        // a sequence cut short by the end of the text
        {"abcdefghij\xF0\x9F\x98", "abcdefghij\uFFFD", "incomplete 3 at 10"},
        // a first byte alone at the end, after a valid two-byte form
        {"a\xC3\xA9\xC3", "a\xC3\xA9\uFFFD", "incomplete 1 at 3"},
        // the valid text before a fault is kept whole, the text after it is read anew
        {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9\uFFFD\xC3\xA9", "invalid 1 at 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.bytes)));
        const auto bytes = bytes_of(row.bytes);
        const Verdict verdict = validate(bytes);
        EXPECT_EQ(to_lossy(row.bytes), row.lossy);
        EXPECT_EQ(shown(verdict), row.verdict);
        EXPECT_EQ(is_valid(row.bytes), verdict.has_value());
        EXPECT_TRUE(is_valid(to_lossy(row.bytes)));
        if (!verdict) {
            // Decoding stops where the validator does and spans the same bytes.
            const Fault& fault = verdict.error();
            EXPECT_EQ(valid_prefix_length(row.bytes), fault.index);
            const Step step = decode(row.bytes.substr(fault.index));
            EXPECT_FALSE(step.valid);
            EXPECT_EQ(step.length, fault.length);
        } else {
            // Every character decodes to a scalar whose encoding is the character again.
            EXPECT_EQ(valid_prefix_length(row.bytes), row.bytes.size());
            std::string encoded;
            for (std::size_t at = 0; at < row.bytes.size();) {
                const Step step = decode(row.bytes.substr(at));
                encoded += encode(step.scalar);
                at += step.length;
            }
            EXPECT_EQ(encoded, row.bytes);
        }
        // However the text is cut into pieces, the verdict and its index stay the same.
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            EXPECT_EQ(shown(fed_in_two(bytes, cut)), row.verdict) << "cut at " << cut;
        }
        EXPECT_EQ(shown(fed_bytewise(bytes)), row.verdict);
    }
}

TEST(utf8_test, decodes_scalar_values) {
    struct Row {
        std::string_view bytes;
        char32_t scalar;
        std::size_t length;
    };
    const Row rows[] = {
        {"A", U'A', 1},                           // ASCII
        {"\xC3\xA9", U'\u00E9', 2},               // two bytes
        {"\xE2\x9C\x94", U'\u2714', 3},           // three bytes
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},   // four bytes
        {"\xF4\x8F\xBF\xBFz", U'\U0010FFFF', 4},  // the last scalar value; only its bytes count
    };
    for (const Row& row : rows) {
        const Step step = decode(row.bytes);
        EXPECT_TRUE(step.valid) << testing::PrintToString(std::string(row.bytes));
        EXPECT_EQ(step.scalar, row.scalar);
        EXPECT_EQ(step.length, row.length);
    }
}

// Asking whether the text could end here does not end it; positions count across pieces until
// a reset.
TEST(utf8_test, validator_counts_positions_across_pieces_until_reset) {
    Validator validator;
    ASSERT_TRUE(validator.feed(bytes_of("0123\xF0\x9F")));
    EXPECT_EQ(shown(validator.finish()), "incomplete 2 at 4");
    EXPECT_EQ(shown(validator.feed(bytes_of("\x98X"))), "invalid 3 at 4");

    validator.reset();
    EXPECT_EQ(shown(validator.feed(bytes_of("\xC3\xA9\x80"))), "invalid 1 at 2");
    validator.reset();
    EXPECT_TRUE(validator.feed(bytes_of("fresh \xC3")));
    EXPECT_TRUE(validator.feed(bytes_of("\xA9")));
    EXPECT_TRUE(validator.finish());
}

}  // namespace
}  // namespace korvex::utf8
