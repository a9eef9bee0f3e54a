#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvex::session {

// The most the agent holds of the line's bytes while the host is away: a typo in the setting
// must not take the gateway's memory.
inline constexpr std::size_t kMaxHoldSize = std::size_t{64} * 1024 * 1024;

// A hold's size as the operator wrote it: a size in bytes, digits optionally followed by K (KiB)
// or M (MiB), in either case: "65536", "64K", "1M". Empty or 0 is no hold. Anything else, or more
// than kMaxHoldSize, is refused with the reason, the words that follow the setting and its value:
// a hold silently turned off would lose exactly what the operator asked to keep.
std::expected<std::size_t, std::string> parse_hold_size(std::string_view written);

}  // namespace korvex::session
