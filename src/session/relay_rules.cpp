#include "session/relay_rules.hpp"

namespace korvex::session {

bool may_take_host_message(bool line_waits, std::size_t queued_behind, std::size_t size) {
    return !line_waits || queued_behind + size <= kQueuedBehindLimit;
}

HostWatch host_watch(bool message_ready, bool may_take) {
    return message_ready && !may_take ? HostWatch::end_only : HostWatch::read;
}

bool may_read_line(bool sending, bool line_waits, bool line_may_have_bytes) {
    return !sending && (!line_waits || line_may_have_bytes);
}

}  // namespace korvex::session
