/*
 * Turns the operator's two texts into enum values, and those into mask and value pairs for the
 * kernel's flag words. The matchers in the unnamed namespace give nothing for text they do not
 * know; the public parsers around them add the default for empty text and the reason for a
 * refusal. line_flags() checks no ranges itself, so numbers outside them have to be stopped while
 * parsing.
 */
#include "session/line_settings.hpp"

// The kernel's own terminal constants, as the serial link hands them to TCSETS2 (CMSPAR and
// CRTSCTS among them); glibc's <termios.h> clashes with them and is not included.
#include <asm/termbits.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace korvex::session {
namespace {

// TermiosBits keeps flag words as std::uint32_t; a tcflag_t of another size would not match them
// bit for bit.
static_assert(sizeof(tcflag_t) == sizeof(std::uint32_t));

constexpr char lower_case(char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
}

// Only `text` is folded, so `lower` must already be in lower case: "RtsCts" matches "rtscts".
bool equal_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lower_case(text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

std::optional<Parity> parity_of(char letter) {
    switch (lower_case(letter)) {
        case 'n':
            return Parity::none;
        case 'e':
            return Parity::even;
        case 'o':
            return Parity::odd;
        case 'm':
            return Parity::mark;
        case 's':
            return Parity::space;
        default:
            return std::nullopt;
    }
}

std::optional<LineFraming> framing_of(std::string_view text) {
    // The length is tested first, which keeps the three indexes in range; "8E" and "8E15" are both
    // refused here.
    if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2')) {
        return std::nullopt;
    }
    const std::optional<Parity> parity = parity_of(text[1]);
    if (!parity) {
        return std::nullopt;
    }
    // Subtracting '0' turns a digit into its number: "7O2" gives 7 data bits, odd parity and 2
    // stop bits.
    return LineFraming{
        .data_bits = text[0] - '0',
        .parity = *parity,
        .stop_bits = text[2] - '0',
    };
}

std::optional<FlowControl> flow_of(std::string_view text) {
    constexpr std::array<std::pair<std::string_view, FlowControl>, 3> kNames = {{
        {"none", FlowControl::none},
        {"rtscts", FlowControl::rts_cts},
        {"xonxoff", FlowControl::xon_xoff},
    }};
    for (const auto& [name, flow] : kNames) {
        if (equal_ignoring_case(text, name)) {
            return flow;
        }
    }
    return std::nullopt;
}

tcflag_t size_bits(int data_bits) {
    switch (data_bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        // Covers 8 and also any number outside 5 to 8.
        default:
            return CS8;
    }
}

tcflag_t parity_bits(Parity parity) {
    switch (parity) {
        case Parity::even:
            return PARENB;
        case Parity::odd:
            return PARENB | PARODD;
        // Stick parity: with PARODD the parity bit is always 1, without it always 0.
        case Parity::mark:
            return PARENB | CMSPAR | PARODD;
        case Parity::space:
            return PARENB | CMSPAR;
        case Parity::none:
            break;
    }
    return 0;
}

}  // namespace

std::expected<LineFraming, std::string> parse_line_framing(std::string_view written) {
    if (written.empty()) {
        return LineFraming{};
    }
    if (const std::optional<LineFraming> framing = framing_of(written)) {
        return *framing;
    }
    return std::unexpected(
        "is not a line such as 8E1: data bits 5 to 8, parity N, E, O, M or S, stop bits 1 or 2");
}

std::expected<FlowControl, std::string> parse_flow_control(std::string_view written) {
    if (written.empty()) {
        return FlowControl::none;
    }
    if (const std::optional<FlowControl> flow = flow_of(written)) {
        return *flow;
    }
    return std::unexpected("is not none, rtscts or xonxoff");
}

LineFlags line_flags(const LineSettings& settings) {
    // The masks name every bit the settings own, set or not, so that applied_to() clears what an
    // earlier user of the port left: 8E1 gives CS8 | PARENB, and CSTOPB, PARODD, CMSPAR and
    // CRTSCTS go to zero. A bit added to a value must be in its mask too, or held_by() can never
    // be true.
    LineFlags flags{
        .control = {.mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS,
                    .value = size_bits(settings.data_bits) | parity_bits(settings.parity)},
        .input = {.mask = IXON | IXOFF | IXANY | INPCK | IGNPAR, .value = IGNPAR},
    };
    if (settings.stop_bits == 2) {
        flags.control.value |= CSTOPB;
    }
    // The two kinds of flow control live in different words; as both masks are always filled in,
    // choosing one turns the other off.
    switch (settings.flow) {
        case FlowControl::rts_cts:
            flags.control.value |= CRTSCTS;
            break;
        case FlowControl::xon_xoff:
            flags.input.value |= IXON | IXOFF;
            break;
        case FlowControl::none:
            break;
    }
    return flags;
}

}  // namespace korvex::session
