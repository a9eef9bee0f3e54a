#pragma once

#include <optional>
#include <string>
#include <string_view>

// systemd's journal reads a service's output as lines and takes a leading "<N>" on each as the
// line's priority (sd-daemon(3)). The agent adds it only when its stream is the journal's, so
// that `journalctl -p err` finds the error lines; anywhere else the bytes stay as they are.
namespace korvex::journal {

// Whether JOURNAL_STREAM's value ("<device>:<inode>", decimal) names the open file with the
// given device and inode, i.e. the journal is reading this stream.
bool names_stream(std::string_view journal_stream, unsigned long long device,
                  unsigned long long inode);

// Puts each line's "<N>" in front of it, from the fixed way each kind of line begins: "<3>" for
// "error: " (a session or a command line that failed) and "host error: ", "<4>" for "warning: ",
// "<6>" for the rest. Text may end within a line: `at_line_start` carries over to the next call
// on the same stream whether its text continues a line.
std::string with_priorities(std::string_view text, bool& at_line_start);

}  // namespace korvex::journal
