#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/session_end.hpp"

namespace korvex::session {

// Whether the serial port stays open and held, read into the ring, after a session that ended
// so, while the hold is on. Every end on the host's side keeps it: the host closed or its stream
// ended (a success), the connection, its set-up, the hello or the keep-alive failed, the
// credential could not be read; the line is as good as it was, and what the device says until
// the next session would otherwise be lost. A failure of the line itself (it could not be opened
// or set, it ended, a read or write failed) lets it go: the next session opens it afresh, as
// without the hold. So does a process that stops (`stopping`, also when the session ended
// otherwise just as the stop came): nothing follows to relay what it would hold.
bool line_stays_held(const SessionEnd& end, bool stopping);

// The warning at the start of a session that relays what was held, when the ring of `capacity`
// bytes overflowed and `dropped` older bytes made way for newer ones; it names the `setting` that
// asked for the hold, and ends the line.
std::string held_bytes_dropped_warning(std::size_t capacity, std::uint64_t dropped,
                                       std::string_view setting);

}  // namespace korvex::session
