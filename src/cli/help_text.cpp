/*
 * Builds the text that the command line prints: the help screen and the error message, which share
 * one usage line. The options and their order come from kOptions, so a new table entry appears
 * without a change here. Both take the program name as an argument; program_name() derives it from
 * the invocation path.
 */
#include "cli/help_text.hpp"

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"
#include "cli/concat.hpp"
#include "cli/option_table.hpp"

namespace korvex::cli {

namespace {

// The default a value option shows on the help screen, read from a default-built Args so that
// the screen cannot disagree with the values actually used. Options that stay absent show none.
std::optional<std::string> shown_default(const OptionSpec& option) {
    // A successful parse needs a required option to be given, so the empty port of a default-built
    // Args must not appear as its default.
    if (!option.takes_value() || option.required) {
        return std::nullopt;
    }
    static const Args defaults;
    return std::visit(
        [](const auto& field) -> std::optional<std::string> {
            using Field = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<Field, std::string Args::*>) {
                return defaults.*field;
            } else if constexpr (std::is_same_v<Field, std::uint32_t Args::*> ||
                                 std::is_same_v<Field, std::uint8_t Args::*>) {
                // std::to_string promotes the 8-bit lane to int, so it prints as "0" and not as a
                // character.
                return std::to_string(defaults.*field);
            } else {
                // The optional strings, key and device, end here: their fallbacks depend on other
                // values, and their help texts describe them.
                return std::nullopt;
            }
        },
        option.field);
}

std::string flag_part(const OptionSpec& option) {
    // Four blanks take the place of "-p, ", so that long names line up.
    const std::string short_part = option.short_name != '\0'
                                       ? std::string{'-', option.short_name, ',', ' '}
                                       : std::string(4, ' ');
    return concat({short_part, option_display(option)});
}

// "Usage: korvex-agent [OPTIONS] --port <PORT>", without a line end.
std::string usage_line(std::string_view program) {
    std::string line = concat({"Usage: ", program});
    if (std::ranges::any_of(kOptions, [](const OptionSpec& o) { return !o.required; })) {
        line += " [OPTIONS]";
    }
    for (const OptionSpec& option : kOptions) {
        if (option.required) {
            line += concat({" ", option_display(option)});
        }
    }
    return line;
}

}  // namespace

std::string program_name(std::span<const std::string_view> argv) {
    if (argv.empty()) {
        return std::string(kProgramName);
    }
    // The last component, ignoring empty and "." components the way a path walk does; ".." names
    // no file.
    std::string_view last;
    std::string_view rest = argv.front();
    // "./bin//agent/" gives ".", "bin", "" and "agent" in turn, then rest is empty and last holds
    // "agent".
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (!component.empty() && component != ".") {
            last = component;
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // last is still empty for an empty path and for "/" or ".".
    if (last.empty() || last == ".." || !utf8::is_valid(last)) {
        return std::string(kProgramName);
    }
    return std::string(last);
}

std::string help_screen(std::string_view program) {
    std::size_t widest = 0;
    for (const OptionSpec& option : kOptions) {
        // The column is measured in bytes, which equals its width on screen only while names in
        // the table are ASCII.
        widest = std::max(widest, flag_part(option).size());
    }
    std::string screen = concat({kAbout, "\n\n", usage_line(program), "\n\nOptions:\n"});
    for (const OptionSpec& option : kOptions) {
        const std::string flags = flag_part(option);
        // With the widest entry at 21 bytes, "-p, --port <PORT>" has 17 and gets 21 - 17 + 2 = 6
        // blanks.
        screen += concat({"  ", flags, std::string(widest - flags.size() + 2, ' ')});
        screen += option.help;
        if (const auto value = shown_default(option)) {
            screen += concat({" [default: ", *value, "]"});
        }
        screen += "\n";
    }
    return screen;
}

std::string error_message(std::string_view program, std::string_view text, bool with_usage,
                          std::string_view tip) {
    std::string message = concat({"error: ", text, "\n"});
    // Each optional part brings its own leading blank line, so the spacing holds whichever parts
    // are left out.
    if (!tip.empty()) {
        message += concat({"\n  tip: ", tip, "\n"});
    }
    if (with_usage) {
        message += concat({"\n", usage_line(program), "\n"});
    }
    message += "\nFor more information, try '--help'.\n";
    return message;
}

}  // namespace korvex::cli
