/*
 * Rewrites outside text one decoded UTF-8 step at a time, escaping control characters and invalid
 * bytes, and stops before the output would pass a limit.
 */
#include "base/printable.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace korvex {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_control(char32_t scalar) {
    return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F);
}

// The escape that stands for a control character.
std::string escape_control(char32_t scalar) {
    switch (scalar) {
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        default:
            // Control characters end at U+009F, so two hex digits are enough: 0x1B gives '1' and
            // 'b'.
            return std::string("\\u00") + kHexDigits[scalar >> 4] + kHexDigits[scalar & 0xF];
    }
}

std::string escape_byte(unsigned char byte) {
    return std::string("\\x") + kHexDigits[byte >> 4] + kHexDigits[byte & 0xF];
}

}  // namespace

std::string printable(std::string_view text) {
    // With this length and limit nothing is ever cut, so no suffix appears.
    return printable_field(text, text.size(), std::numeric_limits<std::size_t>::max());
}

std::string printable_field(std::string_view head, std::size_t whole_length, std::size_t limit) {
    std::string shown;
    std::size_t used = 0;  // bytes of `head` shown so far
    while (used < head.size()) {
        const utf8::Step step = utf8::decode(head.substr(used));
        const std::string_view character = head.substr(used, step.length);
        std::string replacement;
        if (!step.valid) {
            // One invalid step can cover several bytes: a truncated E2 82 becomes "\xe2\x82".
            for (const char byte : character) {
                replacement += escape_byte(static_cast<unsigned char>(byte));
            }
        } else if (is_control(step.scalar)) {
            replacement = escape_control(step.scalar);
        } else {
            replacement = character;
        }
        // shown never exceeds limit, so the subtraction cannot wrap. With limit 5 and "abc" shown,
        // a six-byte escape exceeds the 2 left and is dropped whole.
        if (replacement.size() > limit - shown.size()) {
            break;
        }
        shown += replacement;
        used += step.length;
    }
    // The suffix comes on top of limit. It also covers bytes beyond head: 10 shown of 25 gives 15
    // cut.
    if (used < whole_length) {
        shown += "\u2026[" + std::to_string(whole_length - used) + " bytes cut]";
    }
    return shown;
}

}  // namespace korvex
