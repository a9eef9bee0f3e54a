#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvex::cli {

inline constexpr std::string_view kDefaultHost = "ws://127.0.0.1:4000";

// The parsed command line; built once, read-only afterwards.
struct Args {
    std::string port;
    std::uint32_t baud = 115200;
    std::string host{kDefaultHost};
    std::optional<std::string> key;
    std::optional<std::string> device;
    std::uint8_t lane = 0;
    bool rs485 = false;
    std::string secret;

    bool operator==(const Args&) const = default;
};

// Bytes of the argument vector: argv[index][offset, offset + length).
struct ArgumentBytes {
    std::size_t index;
    std::size_t offset;
    std::size_t length;

    bool operator==(const ArgumentBytes&) const = default;
};

struct Parsed {
    Args args;
    // The secrets written on the command line: the --secret value and the password in the
    // --host URL.
    std::vector<ArgumentBytes> secrets;
};

// The process ends here: the help screen (status 0, standard output) or an error (status 2,
// standard error). The text is complete, line ends included.
struct ParseExit {
    int status;
    std::string text;
};

// argv[0] is the invocation name.
std::variant<Parsed, ParseExit> parse_args(std::span<const std::string_view> argv);

// Overwrites each secret's bytes in the process's own argument memory with as many 'x', so that
// ps and /proc/PID/cmdline no longer show them.
void scrub_secrets(std::span<char*> argv, std::span<const ArgumentBytes> secrets);

}  // namespace korvex::cli
