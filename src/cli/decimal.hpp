#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace korvex::cli {

// A signed 64-bit decimal number: an optional '+' or '-', then ASCII digits only. The error is
// the reason a command-line message gives for the rejected text.
std::expected<std::int64_t, std::string_view> parse_decimal_i64(std::string_view text);

}  // namespace korvex::cli
