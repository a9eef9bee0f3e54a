/*
 * Judges each look at a closing connection against earlier ones and names the first reason that
 * applies for letting go.
 */
#include "ws/linger.hpp"

#include <algorithm>

namespace korvex::ws {

std::optional<LingerEnd> LingerWatch::look(const LingerLook& look) {
    if (look.host_closed) {
        return LingerEnd::host_closed;
    }
    // An unknown count is not equal to 0, so it never passes as acknowledged.
    if (look.all_written && look.unacknowledged == 0) {
        return LingerEnd::all_acknowledged;
    }
    if (look.elapsed >= limit_) {
        return LingerEnd::time_limit;
    }
    // Fewer bytes outstanding means the host took some: the connection moves, however slowly.
    const bool acknowledged =
        look.unacknowledged && last_unacknowledged_ && *look.unacknowledged < *last_unacknowledged_;
    if (look.unacknowledged) {
        last_unacknowledged_ = look.unacknowledged;
    }
    if (look.heard || acknowledged) {
        last_movement_ = look.elapsed;
    }
    if (look.elapsed - last_movement_ >= kLingerStill) {
        return LingerEnd::stalled;
    }
    return std::nullopt;
}

void LingerWatch::limit_to(std::chrono::milliseconds elapsed) {
    // The bound can only move closer; a later, larger value changes nothing.
    limit_ = std::min(limit_, elapsed);
}

}  // namespace korvex::ws
