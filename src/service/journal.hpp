#pragma once

#include <string>
#include <string_view>

// systemd's journal reads a service's output as lines and takes a leading "<N>" on each as the
// line's priority (sd-daemon(3)). The agent adds it only when its stream is the journal's, so
// that `journalctl -p err` finds the error lines; anywhere else the bytes stay as they are.
namespace korvex::journal {

// The journal's priorities that the agent's lines carry.
enum class Priority { error = 3, warning = 4, info = 6 };

// Whether JOURNAL_STREAM's value ("<device>:<inode>", decimal) names the open file with the
// given device and inode, i.e. the journal is reading this stream.
bool names_stream(std::string_view journal_stream, unsigned long long device,
                  unsigned long long inode);

// Puts "<N>" for `priority` in front of each line of the text that starts in it. Text may end
// within a line: `at_line_start` carries over to the next call on the same stream whether its
// text continues a line, which keeps the priority it was begun with.
std::string with_priority(std::string_view text, Priority priority, bool& at_line_start);

}  // namespace korvex::journal
