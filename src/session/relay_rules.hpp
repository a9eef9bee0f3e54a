#pragma once

#include <cstddef>

namespace korvex::session {

// The relay's decisions about the host while the line or the host is slow, as plain functions of
// what the pump knows; the pump carries them out.

// Later host messages may wait, copied, behind one the line has not taken yet, up to this many
// bytes in all: reading the host goes on meanwhile (its pings, close, end and failure are seen),
// and past this TCP holds the host back.
inline constexpr std::size_t kQueuedBehindLimit = std::size_t{256} * 1024;

// Whether the host message ready now, of `size` payload bytes, may be taken: always when no host
// bytes wait for the line, otherwise only if it fits in the queue behind them.
bool may_take_host_message(bool line_waits, std::size_t queued_behind, std::size_t size);

// How the host is watched while the pump waits.
enum class HostWatch {
    // Read it: its messages, pings and end are looked at as they come.
    read,
    // A message has arrived that is not taken for now: the host is no longer read, so that TCP
    // holds it back, and only its end of stream or failure is watched for.
    end_only,
};
HostWatch host_watch(bool message_ready, bool may_take);

// Whether the line is read now. While one of its frames is still being sent to the host, never
// (its buffer is in use); while host bytes wait for the line, only when it may have bytes, since a
// read after it had none mostly fails and bytes that come meanwhile end the next wait at once.
bool may_read_line(bool sending, bool line_waits, bool line_may_have_bytes);

}  // namespace korvex::session
