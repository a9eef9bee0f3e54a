#include "session/closing.hpp"

#include "base/printable.hpp"

namespace korvex::session {

std::optional<ws::ClosePayload> closing_frame(const Result<void>& outcome, bool connection_open) {
    if (outcome || !connection_open) {
        return std::nullopt;
    }
    return ws::close_payload(ws::kGoingAway, printable(outcome.error().render()));
}

}  // namespace korvex::session
