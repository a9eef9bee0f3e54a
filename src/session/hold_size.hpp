#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace korvex::session {

// The most the agent holds of the line's bytes while the host is away: a typo in the setting
// must not take the gateway's memory.
inline constexpr std::size_t kMaxHoldSize = std::size_t{64} * 1024 * 1024;

// KORVEX_AGENT_HOLD as the environment holds it, nullptr when unset: a size in bytes, digits
// optionally followed by K (KiB) or M (MiB), in either case: "65536", "64K", "1M". Unset, empty
// or 0 is no hold. Anything else, or more than kMaxHoldSize, is refused with the reason, naming
// the variable and its value (made printable): a hold silently turned off would lose exactly what
// the operator asked to keep.
std::expected<std::size_t, std::string> parse_hold_size(const char* text);

}  // namespace korvex::session
