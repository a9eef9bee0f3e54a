/*
 * Turns the text of a number into a signed 64-bit value, or into a fixed phrase that says why it
 * cannot be one. The phrases are views of string constants, so an error stays readable after the
 * parsed text is gone.
 */
#include "cli/decimal.hpp"

namespace korvex::cli {

namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

}  // namespace

std::expected<std::int64_t, std::string_view> parse_decimal_i64(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(kEmpty);
    }
    std::string_view digits = text;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        // A lone sign would leave no digits, and the loop below would then return 0 for it.
        if (text.size() == 1) {
            return std::unexpected(kInvalidDigit);
        }
        negative = text.front() == '-';
        digits.remove_prefix(1);
    }
    // Digits are checked one at a time, left to right, so that "99999999999999999999x" reports
    // the overflow it meets before the bad digit.
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::unexpected(kInvalidDigit);
        }
        const int digit = c - '0';
        // Negative numbers are built by subtracting, because -9223372036854775808 has no positive
        // counterpart that could be negated at the end: "-12" goes 0, -1, -12.
        if (negative) {
            if (__builtin_mul_overflow(value, 10, &value) ||
                __builtin_sub_overflow(value, digit, &value)) {
                return std::unexpected(kTooSmall);
            }
        } else if (__builtin_mul_overflow(value, 10, &value) ||
                   __builtin_add_overflow(value, digit, &value)) {
            return std::unexpected(kTooLarge);
        }
    }
    return value;
}

}  // namespace korvex::cli
