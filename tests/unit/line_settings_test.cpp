// The line settings from the environment: which values are taken and as what, which are refused
// and why, and the termios flags each one sets.

#include "session/line_settings.hpp"

// The kernel's terminal constants, as the serial link uses them (not glibc's <termios.h>).
#include <asm/termbits.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvex::session {
namespace {

std::string shown(const char* value) {
    if (value == nullptr) {
        return "(unset)";
    }
    std::string quoted = "'";
    quoted += value;
    quoted += '\'';
    return quoted;
}

// The settings two values give, each read by its own parser; nullptr stands for unset, which
// keeps the default without a parse, as the environment table does (settings_test). Fails the
// test if either is refused.
LineSettings settings_of(const char* line, const char* flow) {
    LineSettings settings;
    if (line != nullptr) {
        const auto framing = parse_line_framing(line);
        EXPECT_TRUE(framing) << framing.error();
        settings.frame(framing.value_or(LineFraming{}));
    }
    if (flow != nullptr) {
        const auto flow_control = parse_flow_control(flow);
        EXPECT_TRUE(flow_control) << flow_control.error();
        settings.flow = flow_control.value_or(FlowControl::none);
    }
    return settings;
}

TEST(line_settings_test, values_taken_and_the_settings_they_give) {
    struct Row {
        const char* line;
        const char* flow;
        LineSettings settings;
    };
    const std::vector<Row> rows = {
        // Unset: the raw 8N1 line without flow control the agent has always set up.
        {nullptr, nullptr, {8, Parity::none, 1, FlowControl::none}},
        // Empty, as an .env file's "KORVEX_AGENT_LINE=" leaves it: nothing chosen.
        {"", "", {8, Parity::none, 1, FlowControl::none}},
        // Modbus RTU's default framing.
        {"8E1", nullptr, {8, Parity::even, 1, FlowControl::none}},
        // Older instruments and PLCs, with hardware flow control.
        {"7E1", "rtscts", {7, Parity::even, 1, FlowControl::rts_cts}},
        {"7O1", nullptr, {7, Parity::odd, 1, FlowControl::none}},
        {"8N2", "none", {8, Parity::none, 2, FlowControl::none}},
        // Stick parity, and the shortest character with two stop bits.
        {"8M1", nullptr, {8, Parity::mark, 1, FlowControl::none}},
        {"6S1", nullptr, {6, Parity::space, 1, FlowControl::none}},
        {"5N2", nullptr, {5, Parity::none, 2, FlowControl::none}},
        // Letters of either case.
        {"7e1", "XonXoff", {7, Parity::even, 1, FlowControl::xon_xoff}},
        {"8n1", "RTSCTS", {8, Parity::none, 1, FlowControl::rts_cts}},
        // Flow control alone keeps 8N1.
        {nullptr, "xonxoff", {8, Parity::none, 1, FlowControl::xon_xoff}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("line " + shown(row.line) + ", flow " + shown(row.flow));
        EXPECT_EQ(settings_of(row.line, row.flow), row.settings);
    }
}

// Each reason follows the setting and its value, which the environment table puts in front,
// made printable; it also keeps the line's refusal before the flow's (settings_test).
TEST(line_settings_test, values_refused_with_a_reason_each) {
    const std::vector<const char*> framings = {
        // No such parity, data bits or stop bits.
        "8X1",
        "9N1",
        "4N1",
        "8N3",
        "8N0",
        // 1.5 stop bits cannot be asked for (a UART gives them for 5 data bits and 2 stop bits).
        "5N1.5",
        // Not the order, not the length, no white space around it.
        "N81",
        "8E",
        "8E1 ",
        "8-E-1",
        // A line break after a good framing does not let it through.
        "8E1\nerror: x",
    };
    for (const char* framing : framings) {
        SCOPED_TRACE(shown(framing));
        const auto parsed = parse_line_framing(framing);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(),
                  "is not a line such as 8E1: data bits 5 to 8, parity N, E, O, M or S, stop bits "
                  "1 or 2");
    }
    const std::vector<const char*> flows = {
        // Other names for flow control, or parts of them.
        "hardware", "rts/cts", "xon", "cts", "none ",
    };
    for (const char* flow : flows) {
        SCOPED_TRACE(shown(flow));
        const auto parsed = parse_flow_control(flow);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "is not none, rtscts or xonxoff");
    }
}

TEST(line_settings_test, termios_flags_of_each_setting) {
    constexpr std::uint32_t kControlMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    constexpr std::uint32_t kInputMask = IXON | IXOFF | IXANY | INPCK | IGNPAR;
    struct Row {
        const char* line;
        const char* flow;
        std::uint32_t control;  // c_cflag under kControlMask
        std::uint32_t input;    // c_iflag under kInputMask
    };
    const std::vector<Row> rows = {
        // The default: 8 bits, no parity, one stop bit, no flow control; parity never checked.
        {nullptr, nullptr, CS8, IGNPAR},
        {"8E1", nullptr, CS8 | PARENB, IGNPAR},
        {"7O1", nullptr, CS7 | PARENB | PARODD, IGNPAR},
        // Mark: the parity bit always 1; space: always 0.
        {"8M1", nullptr, CS8 | PARENB | CMSPAR | PARODD, IGNPAR},
        {"8S1", nullptr, CS8 | PARENB | CMSPAR, IGNPAR},
        {"6N2", nullptr, CS6 | CSTOPB, IGNPAR},
        {"5E2", nullptr, CS5 | PARENB | CSTOPB, IGNPAR},
        // RTS/CTS is the control word's; XON/XOFF both directions of the input word's, and
        // never "any byte restarts output" (IXANY).
        {"7E1", "rtscts", CS7 | PARENB | CRTSCTS, IGNPAR},
        {"8N1", "xonxoff", CS8, IGNPAR | IXON | IXOFF},
        {"8N1", "none", CS8, IGNPAR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("line " + shown(row.line) + ", flow " + shown(row.flow));
        const LineFlags flags = line_flags(settings_of(row.line, row.flow));
        EXPECT_EQ(flags.control.mask, kControlMask);
        EXPECT_EQ(flags.control.value, row.control);
        EXPECT_EQ(flags.input.mask, kInputMask);
        EXPECT_EQ(flags.input.value, row.input);
    }
}

// What the serial link writes to the driver and how it judges what the driver reports back.
TEST(line_settings_test, only_the_settings_bits_are_replaced_and_read_back) {
    const TermiosBits bits =
        line_flags(LineSettings{.data_bits = 7, .parity = Parity::even}).control;
    struct Row {
        const char* what;
        std::uint32_t word;
        bool held;
    };
    const std::vector<Row> rows = {
        {"exactly the settings", CS7 | PARENB, true},
        // Bits that are not the settings' do not matter: the rate, HUPCL, CLOCAL.
        {"with other bits beside them", CS7 | PARENB | BOTHER | HUPCL | CLOCAL, true},
        // A pseudo-terminal: always 8 data bits, never parity.
        {"8 bits without parity", CS8, false},
        {"parity dropped", CS7, false},
        {"odd in place of even", CS7 | PARENB | PARODD, false},
        {"a stop bit added", CS7 | PARENB | CSTOPB, false},
        {"flow control added", CS7 | PARENB | CRTSCTS, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(bits.held_by(row.word), row.held);
    }
    // Written over any word, the settings' bits come out exact and the rest stays.
    for (const std::uint32_t before : {0U, ~0U, static_cast<std::uint32_t>(CS5 | PARODD | HUPCL)}) {
        const std::uint32_t after = bits.applied_to(before);
        EXPECT_TRUE(bits.held_by(after));
        EXPECT_EQ(after & ~bits.mask, before & ~bits.mask);
    }
}

}  // namespace
}  // namespace korvex::session
