/*
 * Picks the close frame from how the session ended: none once the connection is down, otherwise
 * whatever the agents_close overload for that kind of end returns.
 */
#include "session/closing.hpp"

#include <variant>

#include "base/printable.hpp"

namespace korvex::session {
namespace {

// The host's close has been answered already.
std::optional<ws::ClosePayload> agents_close(const HostClosed& /*closed*/) {
    return std::nullopt;
}
std::optional<ws::ClosePayload> agents_close(const Failed& failed) {
    return ws::close_payload(ws::kGoingAway, printable(failed.error.render()));
}
std::optional<ws::ClosePayload> agents_close(const HostRefused& refused) {
    if (!refused.then) {
        return std::nullopt;
    }
    // The refusal adds no frame of its own; the end that followed it decides, through its own
    // overload.
    return agents_close(*refused.then);
}
std::optional<ws::ClosePayload> agents_close(const Stopped& /*stopped*/) {
    return ws::close_payload(ws::kGoingAway, kStoppedReason);
}

}  // namespace

std::optional<ws::ClosePayload> closing_frame(const SessionEnd& end, bool connection_open) {
    if (!connection_open) {
        return std::nullopt;
    }
    // An alternative of SessionEnd that no overload accepts fails to compile here.
    return std::visit([](const auto& how) { return agents_close(how); }, end);
}

}  // namespace korvex::session
