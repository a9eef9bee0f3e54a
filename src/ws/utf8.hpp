#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace korvex::ws {

// Incremental UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF) of a text that arrives in pieces: a code point split between two pieces is valid, one
// cut short at the end of the text is not. Errors read
// "UTF-8 encoding error: invalid utf-8 sequence of N bytes from index I" or
// "UTF-8 encoding error: incomplete utf-8 byte sequence from index I", the index counting from the
// first byte fed since the last reset.
class Utf8Validator {
  public:
    Result<void> feed(std::span<const std::uint8_t> bytes);
    // The text has ended: fails when it ends inside a code point.
    Result<void> finish() const;
    void reset();

  private:
    std::size_t position_ = 0;        // bytes fed since reset
    std::size_t sequence_start_ = 0;  // index of the lead byte of the pending code point
    std::uint8_t seen_ = 0;           // bytes of the pending code point seen so far (0: none)
    std::uint8_t needed_ = 0;         // its total length
    std::uint8_t second_low_ = 0x80;  // allowed range of its second byte
    std::uint8_t second_high_ = 0xBF;
};

// The whole text at once.
Result<void> validate_utf8(std::span<const std::uint8_t> text);

}  // namespace korvex::ws
