#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ws/frame.hpp"

namespace korvex::session {

// Bytes one serial read may deliver.
inline constexpr std::size_t kMaxSerialRead = 4096;

// The session's one buffer for the serial→host direction: free room for the WebSocket frame
// header, the lane byte, then the bytes of one serial read. A read lands directly behind the lane
// byte and the frame is masked in place, so no frame costs a copy or an allocation.
class SerialFrameBuffer {
  public:
    explicit SerialFrameBuffer(std::uint8_t lane) : lane_(lane) {}

    // Where the next serial read goes.
    std::span<std::uint8_t> read_space() { return std::span(bytes_).subspan(kDataOffset); }

    // The message for a read of read_size bytes, lane byte first, preceded by the header room.
    // Sending masks the message in place, so the lane byte is written again for every frame.
    std::span<std::uint8_t> frame_with_headroom(std::size_t read_size) {
        bytes_[kLaneOffset] = lane_;
        return std::span(bytes_).first(kDataOffset + read_size);
    }

  private:
    static constexpr std::size_t kLaneOffset = ws::kMaxClientFrameHeader;
    static constexpr std::size_t kDataOffset = kLaneOffset + 1;

    std::uint8_t lane_;
    std::array<std::uint8_t, kDataOffset + kMaxSerialRead> bytes_{};
};

}  // namespace korvex::session
