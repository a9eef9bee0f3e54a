// The line settings' parsers on arbitrary text, which comes from the operator's environment. The
// input is the framing setting, then after a NUL byte (which no environment value holds) the flow
// setting. None may crash; what is taken is in range and sets exactly its own termios bits; what
// is refused gives its one fixed reason, which holds nothing of the value (the environment table
// puts the value, made printable, in front).

// The kernel's terminal constants, as the serial link uses them (not glibc's <termios.h>).
#include <asm/termbits.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/line_settings.hpp"

namespace {

using korvex::session::FlowControl;
using korvex::session::LineSettings;
using korvex::session::Parity;

bool holds_together(const LineSettings& settings) {
    if (settings.data_bits < 5 || settings.data_bits > 8 || settings.stop_bits < 1 ||
        settings.stop_bits > 2) {
        return false;
    }
    const korvex::session::LineFlags flags = korvex::session::line_flags(settings);
    const std::uint32_t sizes[] = {CS5, CS6, CS7, CS8};
    const std::uint32_t control = flags.control.value;
    const std::uint32_t input = flags.input.value;
    return (control & ~flags.control.mask) == 0 && (input & ~flags.input.mask) == 0 &&
           (control & CSIZE) == sizes[settings.data_bits - 5] &&
           ((control & PARENB) != 0) == (settings.parity != Parity::none) &&
           ((control & CSTOPB) != 0) == (settings.stop_bits == 2) &&
           ((control & CRTSCTS) != 0) == (settings.flow == FlowControl::rts_cts) &&
           ((input & (IXON | IXOFF)) != 0) == (settings.flow == FlowControl::xon_xoff);
}

constexpr std::string_view kFramingReason =
    "is not a line such as 8E1: data bits 5 to 8, parity N, E, O, M or S, stop bits 1 or 2";
constexpr std::string_view kFlowReason = "is not none, rtscts or xonxoff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\0');
    const std::string line(text.substr(0, split));
    // No flow setting at all keeps the default, as an empty one does.
    std::string flow;
    if (split != std::string_view::npos) {
        const std::string_view rest = text.substr(split + 1);
        flow = rest.substr(0, rest.find('\0'));
    }

    const auto framing = korvex::session::parse_line_framing(line);
    const auto flow_control = korvex::session::parse_flow_control(flow);
    if ((!framing && framing.error() != kFramingReason) ||
        (!flow_control && flow_control.error() != kFlowReason)) {
        std::abort();
    }
    if (framing && !line.empty() && line.size() != 3) {
        std::abort();
    }
    LineSettings settings;
    if (framing) {
        settings.frame(*framing);
    }
    if (flow_control) {
        settings.flow = *flow_control;
    }
    if (!holds_together(settings)) {
        std::abort();
    }
    return 0;
}
