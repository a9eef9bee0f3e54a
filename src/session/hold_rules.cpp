#include "session/hold_rules.hpp"

namespace korvex::session {

bool line_stays_held(const Result<void>& outcome, FailureStage stage, bool stopping) {
    if (stopping) {
        return false;
    }
    return outcome || stage != FailureStage::serial;
}

std::string held_bytes_dropped_warning(std::size_t capacity, std::uint64_t dropped,
                                       std::string_view setting) {
    return "warning: the line held its newest " + std::to_string(capacity) +
           " bytes while the host was away (" + std::string(setting) + "); " +
           std::to_string(dropped) + " older bytes were dropped\n";
}

}  // namespace korvex::session
