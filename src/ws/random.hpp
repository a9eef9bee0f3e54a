#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace korvex::ws {

// Fills `bytes` from the kernel's CSPRNG (getrandom(2)). Handshake keys and masking keys must be
// unpredictable to anything on the path (RFC 6455 section 5.3), so no weaker source is ever used
// as a fallback: a failing generator fails the caller with
// "IO error: random number generator failed: <description> (os error <n>)".
Result<void> fill_random(std::span<std::uint8_t> bytes);

}  // namespace korvex::ws
