#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvex::session {

enum class Parity { none, even, odd, mark, space };
enum class FlowControl { none, rts_cts, xon_xoff };

// How each character is framed on the line: data bits, parity and stop bits.
struct LineFraming {
    int data_bits = 8;  // 5 to 8
    Parity parity = Parity::none;
    int stop_bits = 1;  // 1 or 2

    bool operator==(const LineFraming&) const = default;
};

// The serial line's framing and flow control, as the operator chose them in two settings. The
// default is the line the agent has always set up: 8 data bits, no parity, 1 stop bit, no flow
// control.
struct LineSettings {
    int data_bits = 8;  // 5 to 8
    Parity parity = Parity::none;
    int stop_bits = 1;  // 1 or 2
    FlowControl flow = FlowControl::none;

    void frame(const LineFraming& framing) {
        data_bits = framing.data_bits;
        parity = framing.parity;
        stop_bits = framing.stop_bits;
    }

    bool operator==(const LineSettings&) const = default;
};

// The bytes that restart (XON, DC1) and stop (XOFF, DC3) the other side's sending with XON/XOFF
// flow control.
inline constexpr std::uint8_t kXon = 0x11;
inline constexpr std::uint8_t kXoff = 0x13;

// The two settings as the operator wrote them, letters of either case:
//   framing: data bits (5 to 8), parity (N, E, O, M or S) and stop bits (1 or 2): "8E1", "7O1";
//   flow: "none", "rtscts" or "xonxoff".
// Empty keeps the default. A value that is anything else is refused, never taken for the
// default: a line framed other than the device's garbles every byte. The refusal gives the
// reason, the words that follow the setting and its value.
std::expected<LineFraming, std::string> parse_line_framing(std::string_view written);
std::expected<FlowControl, std::string> parse_flow_control(std::string_view written);

// Bits of one of the kernel's termios flag words: those under `mask` are the line settings',
// and must be exactly `value`; the others are not theirs.
struct TermiosBits {
    std::uint32_t mask = 0;
    std::uint32_t value = 0;

    // `word` with the settings' bits replaced and every other bit as it was.
    std::uint32_t applied_to(std::uint32_t word) const { return (word & ~mask) | value; }
    // Whether a word the driver reports carries the settings.
    bool held_by(std::uint32_t word) const { return (word & mask) == value; }
};

// The settings as the kernel's termios2 flags (<asm/termbits.h>): c_cflag carries the data bits,
// parity (CMSPAR for mark and space), stop bits and RTS/CTS; c_iflag XON/XOFF in both directions
// (IXON and IXOFF; IXANY is always off, so only XON restarts output). Whatever the parity, the
// parity bit of arriving bytes is not checked (INPCK off, IGNPAR on): each byte is relayed as it
// came, since the host could not be told which one was bad.
struct LineFlags {
    TermiosBits control;  // c_cflag
    TermiosBits input;    // c_iflag
};

LineFlags line_flags(const LineSettings& settings);

}  // namespace korvex::session
