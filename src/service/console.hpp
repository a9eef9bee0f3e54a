#pragma once

#include <source_location>
#include <string_view>

#include "service/journal.hpp"

// The agent's only log: the two standard streams. Nothing else in the agent writes to them.
namespace korvex::console {

using journal::Priority;

// Whether the journal reads the standard streams, from JOURNAL_STREAM's value (empty when unset),
// checked against each stream once here: from then on a stream the journal reads gets each line
// marked with its priority. Until it is called nothing is marked.
void attach_journal(std::string_view journal_stream);

// Standard output, line-buffered: every complete line is written out at once, so a text of
// several lines given in one call reaches the stream in one write. `priority` is that of each
// line the text starts.
void out(std::string_view text, Priority priority);
// Standard error, unbuffered: one write per call.
void err(std::string_view text, Priority priority);

// Reports an error the agent cannot carry on after and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace korvex::console
