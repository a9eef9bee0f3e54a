#pragma once

// Frames as a server puts them on the wire, for the codec tests.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvex::ws::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

enum class LengthForm { shortest, sixteen_bit, sixty_four_bit };

// An unmasked frame: `first` is the FIN/RSV/opcode byte as sent.
inline Bytes server_frame(std::uint8_t first, std::span<const std::uint8_t> payload,
                          LengthForm form = LengthForm::shortest) {
    Bytes frame{first};
    const std::uint64_t length = payload.size();
    if (form == LengthForm::shortest && length < 126) {
        frame.push_back(static_cast<std::uint8_t>(length));
    } else if (form != LengthForm::sixty_four_bit && length <= 0xFFFF) {
        frame.push_back(126);
        frame.push_back(static_cast<std::uint8_t>(length >> 8));
        frame.push_back(static_cast<std::uint8_t>(length));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<std::uint8_t>(length >> shift));
        }
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

inline Bytes server_frame(std::uint8_t first, std::string_view payload) {
    return server_frame(first, bytes_of(payload));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// First bytes of frames: FIN plus opcode.
inline constexpr std::uint8_t kFinText = 0x81;
inline constexpr std::uint8_t kFinBinary = 0x82;
inline constexpr std::uint8_t kFinContinuation = 0x80;
inline constexpr std::uint8_t kText = 0x01;
inline constexpr std::uint8_t kBinary = 0x02;
inline constexpr std::uint8_t kContinuation = 0x00;
inline constexpr std::uint8_t kFinClose = 0x88;
inline constexpr std::uint8_t kFinPing = 0x89;
inline constexpr std::uint8_t kFinPong = 0x8A;

}  // namespace korvex::ws::test
