#pragma once

#include <source_location>
#include <string_view>

// The agent's only log: the two standard streams. Nothing else in the agent writes to them.
namespace korvex::console {

// Standard output, line-buffered: every complete line is written out at once, so a text of
// several lines given in one call reaches the stream in one write.
void out(std::string_view text);
// Standard error, unbuffered: one write per call.
void err(std::string_view text);

// Reports an error the agent cannot carry on after and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace korvex::console
