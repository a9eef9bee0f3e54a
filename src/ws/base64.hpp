#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvex::ws {

// RFC 4648 base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace korvex::ws
