#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace korvex {
namespace {

std::string error(DecimalError kind) {
    return "error " + std::to_string(static_cast<int>(kind));
}

// The value, or the error, as one text to compare.
template <typename Number>
std::string shown(const std::expected<Number, DecimalError>& parsed) {
    return parsed ? std::to_string(*parsed) : error(parsed.error());
}

TEST(decimal_test, unsigned_numbers_are_digits_only) {
    struct Case {
        const char* text;
        std::string expected;
    };
    const Case cases[] = {
        {"0", "0"},
        {"00042", "42"},  // leading zeros are fine (a PID, a port in no_proxy)
        {"18446744073709551615", "18446744073709551615"},  // the largest
        {"18446744073709551616", error(DecimalError::too_large)},
        {"99999999999999999999999", error(DecimalError::too_large)},
        // Overflow is met before the bad digit and is the reason given.
        {"99999999999999999999x", error(DecimalError::too_large)},
        {"", error(DecimalError::empty)},
        // No sign, no blank, nothing after the digits.
        {"+1", error(DecimalError::invalid_digit)},
        {"-1", error(DecimalError::invalid_digit)},
        {"-0", error(DecimalError::invalid_digit)},
        {" 1", error(DecimalError::invalid_digit)},
        {"1 ", error(DecimalError::invalid_digit)},
        {"1\n", error(DecimalError::invalid_digit)},
        {"30s", error(DecimalError::invalid_digit)},
        {"0x10", error(DecimalError::invalid_digit)},
        {"1.5", error(DecimalError::invalid_digit)},
        {"\xd9\xa3", error(DecimalError::invalid_digit)},  // a digit outside ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shown(parse_unsigned_decimal(c.text)), c.expected);
    }
}

TEST(decimal_test, signed_numbers_take_one_sign_in_front) {
    struct Case {
        const char* text;
        std::string expected;
    };
    const Case cases[] = {
        {"115200", "115200"},
        {"+7", "7"},
        {"-7", "-7"},
        {"-0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},  // reached without overflowing
        {"9223372036854775808", error(DecimalError::too_large)},
        {"-9223372036854775809", error(DecimalError::too_small)},
        {"99999999999999999999x", error(DecimalError::too_large)},
        {"-99999999999999999999x", error(DecimalError::too_small)},
        {"", error(DecimalError::empty)},
        // A sign alone, two signs, a sign after a blank or behind the digits.
        {"+", error(DecimalError::invalid_digit)},
        {"-", error(DecimalError::invalid_digit)},
        {"+-1", error(DecimalError::invalid_digit)},
        {"--1", error(DecimalError::invalid_digit)},
        {" 1", error(DecimalError::invalid_digit)},
        {"1-", error(DecimalError::invalid_digit)},
        {"1_000", error(DecimalError::invalid_digit)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shown(parse_signed_decimal(c.text)), c.expected);
    }
}

}  // namespace
}  // namespace korvex
