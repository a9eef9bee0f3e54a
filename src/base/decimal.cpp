/*
 * Turns decimal text into 64-bit integers. Both parsers turn away empty text themselves, because
 * accumulate would return zero for it; the signed one also takes off a sign before handing over
 * the digits.
 */
#include "base/decimal.hpp"

namespace korvex {
namespace {

// The digits of `digits` added onto zero, each step checked for overflow; `negative` subtracts
// them instead, so that the most negative value is reached without passing its opposite.
template <typename Number>
std::expected<Number, DecimalError> accumulate(std::string_view digits, bool negative) {
    Number value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::unexpected(DecimalError::invalid_digit);
        }
        const int digit = c - '0';
        // The int64_t minimum is reached as -922337203685477580 * 10 - 8; building
        // 9223372036854775808 first and negating it would overflow.
        if (negative) {
            if (__builtin_mul_overflow(value, 10, &value) ||
                __builtin_sub_overflow(value, digit, &value)) {
                return std::unexpected(DecimalError::too_small);
            }
        } else if (__builtin_mul_overflow(value, 10, &value) ||
                   __builtin_add_overflow(value, digit, &value)) {
            return std::unexpected(DecimalError::too_large);
        }
    }
    return value;
}

}  // namespace

std::expected<std::uint64_t, DecimalError> parse_unsigned_decimal(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(DecimalError::empty);
    }
    return accumulate<std::uint64_t>(text, false);
}

std::expected<std::int64_t, DecimalError> parse_signed_decimal(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(DecimalError::empty);
    }
    std::string_view digits = text;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative) {
        // Without this check "-" would leave no digits and parse as 0.
        if (text.size() == 1) {
            return std::unexpected(DecimalError::invalid_digit);
        }
        // Only one sign goes, so in "+-5" the '-' reaches accumulate and is an invalid digit.
        digits.remove_prefix(1);
    }
    return accumulate<std::int64_t>(digits, negative);
}

}  // namespace korvex
