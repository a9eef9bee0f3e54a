#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvex::cli {

// The last path component of the invocation name when it is valid UTF-8, else "korvex-agent".
std::string program_name(std::span<const std::string_view> argv);

std::string help_screen(std::string_view program);

// The whole text of a rejected command line: the "error: " line, optionally a tip line (given
// without its indent and "tip: ") and the usage line, and the pointer to --help.
std::string error_message(std::string_view program, std::string_view text, bool with_usage,
                          std::string_view tip = {});

}  // namespace korvex::cli
