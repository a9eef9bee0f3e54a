#include "base/utf8.hpp"

#include <array>
#include <cstring>

namespace korvex::utf8 {
namespace {

// What a sequence's first byte says of it.
struct Lead {
    std::uint8_t length;  // of the whole sequence; 0 when no sequence begins with this byte
    // The allowed range of the second byte; every later byte is a continuation byte, 80..BF.
    std::uint8_t second_low;
    std::uint8_t second_high;
};

struct LeadRule {
    std::uint8_t first;
    std::uint8_t last;
    Lead lead;
};

// The encoding's rules (RFC 3629 section 4). Bytes in no row begin no sequence: continuation
// bytes 80..BF, C0 and C1 (only overlong two-byte forms) and F5..FF (only values above
// U+10FFFF).
constexpr LeadRule kRules[] = {
    {0x00, 0x7F, {1, 0, 0}},        // ASCII
    {0xC2, 0xDF, {2, 0x80, 0xBF}},  // U+0080..U+07FF
    {0xE0, 0xE0, {3, 0xA0, 0xBF}},  // U+0800..U+0FFF: E0 80..9F would be overlong
    {0xE1, 0xEC, {3, 0x80, 0xBF}},  // U+1000..U+CFFF
    {0xED, 0xED, {3, 0x80, 0x9F}},  // U+D000..U+D7FF: ED A0..BF would be surrogates
    {0xEE, 0xEF, {3, 0x80, 0xBF}},  // U+E000..U+FFFF
    {0xF0, 0xF0, {4, 0x90, 0xBF}},  // U+10000..U+3FFFF: F0 80..8F would be overlong
    {0xF1, 0xF3, {4, 0x80, 0xBF}},  // U+40000..U+FFFFF
    {0xF4, 0xF4, {4, 0x80, 0x8F}},  // U+100000..U+10FFFF: F4 90..BF would be above it
};

constexpr std::array<Lead, 256> kLeads = [] {
    std::array<Lead, 256> leads{};
    for (const LeadRule& rule : kRules) {
        for (unsigned byte = rule.first; byte <= rule.last; ++byte) {
            leads[byte] = rule.lead;
        }
    }
    return leads;
}();

// Whether `byte` may stand at `offset` (1 or more) in a sequence that begins with `lead`.
constexpr bool fits(const Lead& lead, std::size_t offset, std::uint8_t byte) {
    const std::uint8_t low = offset == 1 ? lead.second_low : 0x80;
    const std::uint8_t high = offset == 1 ? lead.second_high : 0xBF;
    return byte >= low && byte <= high;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

Step decode(std::string_view text) {
    const auto first = static_cast<std::uint8_t>(text[0]);
    const Lead& lead = kLeads[first];
    if (lead.length == 1) {
        return {first, 1, true};
    }
    if (lead.length == 0) {
        return {0, 1, false};
    }
    // The first byte's payload bits: 5, 4 or 3 of them.
    char32_t scalar = first & (0x7Fu >> lead.length);
    for (std::size_t offset = 1; offset < lead.length; ++offset) {
        if (offset >= text.size()) {
            return {0, offset, false};
        }
        const auto byte = static_cast<std::uint8_t>(text[offset]);
        if (!fits(lead, offset, byte)) {
            return {0, offset, false};
        }
        scalar = (scalar << 6) | (byte & 0x3Fu);
    }
    return {scalar, lead.length, true};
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

std::string encode(char32_t scalar) {
    std::string bytes;
    if (scalar < 0x80) {
        bytes += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        bytes += static_cast<char>(0xC0 | (scalar >> 6));
        bytes += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        bytes += static_cast<char>(0xE0 | (scalar >> 12));
        bytes += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (scalar >> 18));
        bytes += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return bytes;
}

Verdict Validator::feed(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        if (seen_ == 0) {
            // ASCII runs are the common case: skip them a word at a time.
            while (i + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, data + i, sizeof word);
                if ((word & kHighBits) != 0) {
                    break;
                }
                i += 8;
            }
            if (i == size) {
                break;
            }
            const std::uint8_t first = data[i];
            sequence_start_ = position_ + i;
            ++i;
            const std::uint8_t length = kLeads[first].length;
            if (length == 1) {
                continue;
            }
            if (length == 0) {
                position_ += i;
                return std::unexpected(Fault{Fault::Kind::invalid, sequence_start_, 1});
            }
            lead_ = first;
            seen_ = 1;
            continue;
        }
        const Lead& lead = kLeads[lead_];
        if (!fits(lead, seen_, data[i])) {
            const Fault fault{Fault::Kind::invalid, sequence_start_, seen_};
            position_ += i;
            seen_ = 0;
            return std::unexpected(fault);
        }
        ++i;
        if (++seen_ == lead.length) {
            seen_ = 0;
        }
    }
    position_ += size;
    return {};
}

Verdict Validator::finish() const {
    if (seen_ != 0) {
        return std::unexpected(Fault{Fault::Kind::incomplete, sequence_start_, seen_});
    }
    return {};
}

void Validator::reset() {
    *this = Validator{};
}

Verdict validate(std::span<const std::uint8_t> text) {
    Validator validator;
    if (Verdict fed = validator.feed(text); !fed) {
        return fed;
    }
    return validator.finish();
}

}  // namespace korvex::utf8
