#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args.hpp"
#include "cli/concat.hpp"

namespace korvex::cli {

// The Args field an option fills; std::monostate for --help, which fills none.
using OptionField =
    std::variant<std::monostate, std::string Args::*, std::optional<std::string> Args::*,
                 std::uint32_t Args::*, std::uint8_t Args::*, bool Args::*>;

enum class Secrecy {
    none,
    whole_value,
    url_password,  // the password of the user information in a URL
};

struct OptionSpec {
    std::string_view long_name;
    char short_name;              // '\0' when the option has none
    std::string_view value_name;  // empty for a flag
    std::string_view help;
    OptionField field;
    bool required = false;
    // What of the value is secret and must not stay visible in the process's argument memory.
    Secrecy secrecy = Secrecy::none;

    constexpr bool takes_value() const { return !value_name.empty(); }
    constexpr bool is_help() const { return std::holds_alternative<std::monostate>(field); }
};

inline constexpr std::string_view kProgramName = "korvex-agent";
inline constexpr std::string_view kAbout =
    "Korvex headless serial source: point it at a serial port, get a shareable URL.";

// The one list of options: parsing, the help screen and the usage line all read it, in this order.
inline constexpr std::array<OptionSpec, 9> kOptions{{
    {"port", 'p', "PORT", "Serial port device path, e.g. /dev/ttyUSB0", &Args::port, true},
    {"baud", 'b', "BAUD", "Baud rate", &Args::baud},
    {"host", '\0', "HOST", "Korvex host base (ws:// or wss://)", &Args::host, false,
     Secrecy::url_password},
    {"key", '\0', "KEY", "Stable device key (defaults to <hostname><port-slug>)", &Args::key},
    {"device", '\0', "DEVICE", "Human-friendly device name (defaults to the port path)",
     &Args::device},
    {"lane", '\0', "LANE", "Lane id to tag this source's bytes with", &Args::lane},
    {"rs485", '\0', "", "Enable Linux kernel RS-485 mode (TIOCSRS485)", &Args::rs485},
    {"secret", '\0', "SECRET",
     "Shared secret to authenticate as a source. Falls back to the KORVEX_AGENT_SECRET env var. "
     "The host rejects sources without it",
     &Args::secret, false, Secrecy::whole_value},
    {"help", 'h', "", "Print help", std::monostate{}},
}};

// A flag sets a bool field, an option with a value fills any other, --help fills none.
constexpr bool fields_fit_values() {
    for (const OptionSpec& option : kOptions) {
        const bool sets_flag = std::holds_alternative<bool Args::*>(option.field);
        if (option.is_help() ? option.takes_value() : option.takes_value() == sets_flag) {
            return false;
        }
    }
    return true;
}
static_assert(fields_fit_values());

// How messages name an option: "--port <PORT>", "--rs485".
inline std::string option_display(const OptionSpec& option) {
    std::string display = concat({"--", option.long_name});
    if (option.takes_value()) {
        display += concat({" <", option.value_name, ">"});
    }
    return display;
}

}  // namespace korvex::cli
