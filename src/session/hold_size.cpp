/*
 * Turns a written hold size into bytes: a last character that is no digit is split off as the
 * unit, and the digits before it are parsed and multiplied by it.
 */
#include "session/hold_size.hpp"

#include <cstdint>
#include <string_view>

#include "base/decimal.hpp"

namespace korvex::session {
namespace {

// The bytes one unit of the suffix stands for; 1 without one, 0 for a letter that is no unit.
std::size_t unit_of(char suffix) {
    switch (suffix) {
        case 'k':
        case 'K':
            return 1024;
        case 'm':
        case 'M':
            return std::size_t{1024} * 1024;
        default:
            return 0;
    }
}

}  // namespace

std::expected<std::size_t, std::string> parse_hold_size(std::string_view written) {
    if (written.empty()) {
        return 0;
    }
    std::string_view digits = written;
    std::size_t unit = 1;
    if (const char last = digits.back(); last < '0' || last > '9') {
        unit = unit_of(last);
        digits.remove_suffix(1);
    }
    const std::expected<std::uint64_t, DecimalError> count = parse_unsigned_decimal(digits);
    // Dividing the limit, rather than multiplying the count, cannot overflow, and testing for a
    // zero unit first keeps it from dividing by zero. With K the count may reach 67108864 / 1024 =
    // 65536.
    if (unit == 0 || !count || *count > kMaxHoldSize / unit) {
        return std::unexpected(
            "is not a size such as 64K: bytes, or K or M after the number, at most 64M");
    }
    return static_cast<std::size_t>(*count) * unit;
}

}  // namespace korvex::session
