#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

// Decimal numbers written by people: in the environment, on the command line, in a proxy list.
namespace korvex {

// Why a text is not a number. Digits are read left to right and the first problem met is the
// one given, so "99999999999999999999x" is too large rather than a bad digit.
enum class DecimalError { empty, invalid_digit, too_large, too_small };

// ASCII digits only: no sign, no blank, not empty. Leading zeros are fine.
std::expected<std::uint64_t, DecimalError> parse_unsigned_decimal(std::string_view text);

// An optional '+' or '-', then ASCII digits only (a sign alone is an invalid digit).
std::expected<std::int64_t, DecimalError> parse_signed_decimal(std::string_view text);

}  // namespace korvex
