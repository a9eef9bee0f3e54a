#pragma once

#include <optional>

#include "session/session_end.hpp"
#include "ws/close.hpp"

namespace korvex::session {

// The close frame that ends a session's connection, if any. The agent closes with 1001 (going
// away) when it ends the session itself while the connection still works both ways: after a
// failure (the line failed or ended, or the session could not go on), with the error's text as
// the reason, made printable and cut to fit; after the process stopped the relay, with
// "stopped". It sends nothing when the host ended the session (it closed, also after it refused
// the source) or the connection itself failed (it is no longer `connection_open`). The error
// texts of such ends name the line and the system's error, never the secret, the key or the
// host's URL.
std::optional<ws::ClosePayload> closing_frame(const SessionEnd& end, bool connection_open);

}  // namespace korvex::session
