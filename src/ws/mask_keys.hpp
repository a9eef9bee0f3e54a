#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "ws/frame.hpp"

namespace korvex::ws {

// Masking keys for outgoing frames, each used once, drawn from the CSPRNG a batch at a time: one
// generator call costs as much as masking a few KiB, so calling it for every 4-byte key would
// double the cost of a small frame.
class MaskKeys {
  public:
    Result<MaskKey> next();

  private:
    static constexpr std::size_t kKeysPerBatch = 256;
    std::array<std::uint8_t, kKeysPerBatch * sizeof(MaskKey)> batch_{};
    std::size_t used_ = batch_.size();
};

}  // namespace korvex::ws
