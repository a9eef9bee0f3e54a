#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvex::cli::utf8 {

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

// Every invalid sequence replaced with U+FFFD, as error messages show raw arguments.
std::string to_lossy(std::string_view text);

}  // namespace korvex::cli::utf8
