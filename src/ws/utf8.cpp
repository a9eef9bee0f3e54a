/*
 * Validates UTF-8 piece by piece with a small state machine. feed skips ASCII quickly, lets each
 * lead byte set the length and the second byte's range, and checks the following bytes against
 * them. The pending code point lives in the members, so the next feed resumes inside it; finish
 * must be called after the last piece to catch one left open.
 */
#include "ws/utf8.hpp"

#include <cstring>
#include <string>

#include "ws/ws_error.hpp"

namespace korvex::ws {
namespace {

// The top bit of each of eight bytes, clear in ASCII; the test gives the same answer in either
// byte order.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

Error invalid_sequence(std::size_t length, std::size_t index) {
    return utf8_error("invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
                      std::to_string(index));
}

}  // namespace

Result<void> Utf8Validator::feed(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        if (seen_ == 0) {
            // ASCII runs are the common case: skip them a word at a time.
            while (i + 8 <= size) {
                std::uint64_t word;
                // memcpy because data + i may not be aligned for a 64-bit load.
                std::memcpy(&word, data + i, sizeof word);
                if ((word & kHighBits) != 0) {
                    break;
                }
                i += 8;
            }
            if (i == size) {
                break;
            }
            const std::uint8_t lead = data[i];
            // position_ moves only when feed returns, so here it is still the index of this
            // piece's first byte.
            sequence_start_ = position_ + i;
            ++i;
            if (lead < 0x80) {
                continue;
            }
            // RFC 3629 section 4: the lead byte fixes the length and the range of the second byte,
            // which excludes overlong forms, surrogates and code points above U+10FFFF.
            second_low_ = 0x80;
            second_high_ = 0xBF;
            if (lead >= 0xC2 && lead <= 0xDF) {
                needed_ = 2;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                needed_ = 3;
                if (lead == 0xE0) {
                    second_low_ = 0xA0;
                } else if (lead == 0xED) {
                    second_high_ = 0x9F;
                }
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                needed_ = 4;
                if (lead == 0xF0) {
                    second_low_ = 0x90;
                } else if (lead == 0xF4) {
                    second_high_ = 0x8F;
                }
            } else {
                position_ += i;
                return std::unexpected(invalid_sequence(1, sequence_start_));
            }
            seen_ = 1;
            continue;
        }
        const std::uint8_t byte = data[i];
        // Only the second byte has a narrowed range; later ones take any continuation byte, 0x80
        // to 0xBF.
        const std::uint8_t low = seen_ == 1 ? second_low_ : 0x80;
        const std::uint8_t high = seen_ == 1 ? second_high_ : 0xBF;
        if (byte < low || byte > high) {
            // Saved before seen_ is cleared. The offending byte is not counted: E2 82 41 reports 2
            // bytes from index 0.
            const std::size_t valid_prefix = seen_;
            position_ += i;
            seen_ = 0;
            return std::unexpected(invalid_sequence(valid_prefix, sequence_start_));
        }
        ++i;
        if (++seen_ == needed_) {
            seen_ = 0;
        }
    }
    position_ += size;
    return {};
}

Result<void> Utf8Validator::finish() const {
    if (seen_ != 0) {
        return std::unexpected(utf8_error("incomplete utf-8 byte sequence from index " +
                                          std::to_string(sequence_start_)));
    }
    return {};
}

// Assigning a fresh object restores every member's default, so indexes count from 0 again.
void Utf8Validator::reset() {
    *this = Utf8Validator{};
}

Result<void> validate_utf8(std::span<const std::uint8_t> text) {
    Utf8Validator validator;
    if (auto fed = validator.feed(text); !fed) {
        return fed;
    }
    return validator.finish();
}

}  // namespace korvex::ws
