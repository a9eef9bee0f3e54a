// The line settings' parser on arbitrary text, which comes from the operator's environment. The
// input is KORVEX_AGENT_LINE, then after a NUL byte (which no environment value holds)
// KORVEX_AGENT_FLOW. None may crash; what is taken is in range and sets exactly its own termios
// bits; what is refused is named, printable, and refused whatever the other variable holds.

// The kernel's terminal constants, as the serial link uses them (not glibc's <termios.h>).
#include <asm/termbits.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "session/line_settings.hpp"

namespace {

using korvex::session::FlowControl;
using korvex::session::LineSettings;
using korvex::session::Parity;

const char* or_unset(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
}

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

bool named_and_printable(const std::string& reason) {
    return (reason.starts_with("KORVEX_AGENT_LINE=") || reason.starts_with("KORVEX_AGENT_FLOW=")) &&
           std::ranges::none_of(reason, [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7f;
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\0');
    const std::string line(text.substr(0, split));
    std::optional<std::string> flow;
    if (split != std::string_view::npos) {
        const std::string_view rest = text.substr(split + 1);
        flow.emplace(rest.substr(0, rest.find('\0')));
    }

    const auto both = korvex::session::parse_line_settings(line.c_str(), or_unset(flow));
    const auto line_alone = korvex::session::parse_line_settings(line.c_str(), nullptr);
    const auto flow_alone = korvex::session::parse_line_settings(nullptr, or_unset(flow));
    if (both.has_value() != (line_alone.has_value() && flow_alone.has_value())) {
        std::abort();
    }
    if (both) {
        if ((!line.empty() && line.size() != 3) || !holds_together(*both) ||
            both->flow != flow_alone->flow || both->data_bits != line_alone->data_bits ||
            both->parity != line_alone->parity || both->stop_bits != line_alone->stop_bits) {
            std::abort();
        }
        return 0;
    }
    const std::size_t refused = (line_alone ? 0 : 1) + (flow_alone ? 0 : 1);
    if (both.error().size() != refused || !std::ranges::all_of(both.error(), named_and_printable)) {
        std::abort();
    }
    return 0;
}
