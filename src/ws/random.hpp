#pragma once

#include <cstdint>
#include <span>

#include "error.hpp"

namespace korvex::ws {

// Fills `bytes` from OpenSSL's CSPRNG (seeded by the operating system). Handshake keys and masking
// keys must be unpredictable to anything on the path (RFC 6455 section 5.3), so no weaker source
// is ever used as a fallback: a failing generator fails the caller with
// "IO error: random number generator failed: <OpenSSL reason>".
Result<void> fill_random(std::span<std::uint8_t> bytes);

}  // namespace korvex::ws
