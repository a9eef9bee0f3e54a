/*
 * Sorts the ways a session can end into those that keep the serial line and those that let it go,
 * with one overload per kind of end, and words the overflow warning.
 */
#include "session/hold_rules.hpp"

#include <variant>

namespace korvex::session {

namespace {

bool stays_after(const HostClosed& /*closed*/) {
    return true;
}
bool stays_after(const Failed& failed) {
    return failed.stage != FailureStage::serial;
}
// The end that followed a refusal decides, if there is one: after a serial failure the line goes,
// with nothing recorded it stays.
bool stays_after(const HostRefused& refused) {
    return !refused.then || stays_after(*refused.then);
}
bool stays_after(const Stopped& /*stopped*/) {
    return false;
}

}  // namespace

bool line_stays_held(const SessionEnd& end, bool stopping) {
    if (stopping) {
        return false;
    }
    return std::visit([](const auto& how) { return stays_after(how); }, end);
}

std::string held_bytes_dropped_warning(std::size_t capacity, std::uint64_t dropped,
                                       std::string_view setting) {
    return "warning: the line held its newest " + std::to_string(capacity) +
           " bytes while the host was away (" + std::string(setting) + "); " +
           std::to_string(dropped) + " older bytes were dropped\n";
}

}  // namespace korvex::session
