#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF. One table of
// the encoding's rules, read two ways: a character at a time, for text from outside that is shown
// or converted lossily (the command line, HOSTNAME, the host's JSON), and by an incremental
// validator that says where a text arriving in pieces stops being UTF-8 (WebSocket text).
namespace korvex::utf8 {

// One step of decoding. An invalid sequence spans its longest prefix that could still have begun
// a valid character (at least one byte), the unit that U+FFFD replaces in lossy conversion.
struct Step {
    char32_t scalar;  // meaningful only when valid
    std::size_t length;
    bool valid;
};

Step decode(std::string_view text);  // text must not be empty

bool is_valid(std::string_view text);

// Length of the longest valid prefix.
std::size_t valid_prefix_length(std::string_view text);

// Every invalid sequence (as decode() spans it) replaced with U+FFFD, as error messages show raw
// arguments.
std::string to_lossy(std::string_view text);

// The UTF-8 form of a Unicode scalar value (at most U+10FFFF and no surrogate).
std::string encode(char32_t scalar);

// Where a text stops being UTF-8. `index` counts from the first byte fed since the validator's
// last reset and names the first byte of the sequence at fault.
struct Fault {
    enum class Kind {
        invalid,     // the sequence breaks off, or its first byte begins none
        incomplete,  // the text ends inside the sequence
    };
    Kind kind;
    std::size_t index;
    // The bytes of the sequence before the one that breaks it, or that the text holds of it when
    // it ends; at least 1. Decoding spans the same bytes (Step::length).
    std::size_t length;
};

using Verdict = std::expected<void, Fault>;

// Validates a text that arrives in pieces: a character split between two pieces is valid, one
// cut short at the end of the text is not. After a fault it must be reset before it is fed again.
class Validator {
  public:
    Verdict feed(std::span<const std::uint8_t> bytes);
    // The text has ended: a fault when it ends inside a character.
    Verdict finish() const;
    void reset();

  private:
    std::size_t position_ = 0;        // bytes fed since reset
    std::size_t sequence_start_ = 0;  // index of the first byte of the pending sequence
    std::uint8_t seen_ = 0;           // bytes of the pending sequence seen so far (0: none)
    std::uint8_t lead_ = 0;           // its first byte
};

// The whole text at once.
Verdict validate(std::span<const std::uint8_t> text);

}  // namespace korvex::utf8
