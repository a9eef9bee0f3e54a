/*
 * Decodes UTF-8 one step at a time and builds validation and lossy conversion on that step. decode
 * looks at the front of a non-empty view and reports how many bytes to step over, whether they
 * were valid or not. The callers hand it the rest of the text, advance by that length, and stop or
 * substitute at an invalid step. The length is at least 1 in every case, which is what makes their
 * loops end.
 */
#include "cli/utf8.hpp"

#include <cstdint>

namespace korvex::cli::utf8 {

namespace {

struct LeadByte {
    std::size_t length;
    char32_t initial_bits;
    // Allowed range of the second byte: excludes overlong forms, surrogates and values past
    // U+10FFFF.
    std::uint8_t second_min;
    std::uint8_t second_max;
};

constexpr LeadByte kInvalidLead{0, 0, 0, 0};

constexpr LeadByte classify(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2, lead & 0x1Fu, 0x80, 0xBF};
    if (lead == 0xE0)
        return {3, lead & 0x0Fu, 0xA0, 0xBF};
    if (lead == 0xED)
        return {3, lead & 0x0Fu, 0x80, 0x9F};
    // E0 and ED lie in this range too, so their tests with a narrower second byte must come first.
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3, lead & 0x0Fu, 0x80, 0xBF};
    if (lead == 0xF0)
        return {4, lead & 0x07u, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4, lead & 0x07u, 0x80, 0xBF};
    if (lead == 0xF4)
        return {4, lead & 0x07u, 0x80, 0x8F};
    // Reached by 80 to BF, which only continue a character, by C0 and C1, which could only begin
    // overlong forms, and by F5 and above.
    return kInvalidLead;
}

}  // namespace

Step decode(std::string_view text) {
    const auto lead = static_cast<std::uint8_t>(text[0]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    const LeadByte kind = classify(lead);
    if (kind.length == 0) {
        return {0, 1, false};
    }
    char32_t scalar = kind.initial_bits;
    for (std::size_t i = 1; i < kind.length; ++i) {
        if (i >= text.size()) {
            return {0, i, false};
        }
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const std::uint8_t min = i == 1 ? kind.second_min : 0x80;
        const std::uint8_t max = i == 1 ? kind.second_max : 0xBF;
        // The byte that does not fit is left out of the length, since it may begin a character
        // itself: E2 41 gives length 1, and 41 is decoded next as 'A'.
        if (byte < min || byte > max) {
            return {0, i, false};
        }
        // Six bits come from each further byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        scalar = (scalar << 6) | (byte & 0x3Fu);
    }
    return {scalar, kind.length, true};
}

std::size_t valid_prefix_length(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size()) {
        const Step step = decode(text.substr(position));
        if (!step.valid) {
            break;
        }
        position += step.length;
    }
    return position;
}

bool is_valid(std::string_view text) {
    return valid_prefix_length(text) == text.size();
}

std::string to_lossy(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string lossy;
    lossy.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const Step step = decode(text.substr(position));
        if (step.valid) {
            lossy += text.substr(position, step.length);
        } else {
            lossy += kReplacement;
        }
        position += step.length;
    }
    return lossy;
}

}  // namespace korvex::cli::utf8
