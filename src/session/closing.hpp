#pragma once

#include <optional>

#include "base/error.hpp"
#include "ws/close.hpp"

namespace korvex::session {

// The close frame that ends a session's connection, if any. The agent closes with 1001 (going
// away) and the session's error text as the reason, made printable and cut to fit, when it ends
// the session itself (the line failed or ended, or the session could not go on) while the
// connection still works both ways. It sends nothing when the host ended the session (a success)
// or the connection itself failed (it is no longer `connection_open`). The error texts of such
// ends name the line and the system's error, never the secret, the key or the host's URL.
std::optional<ws::ClosePayload> closing_frame(const Result<void>& outcome, bool connection_open);

}  // namespace korvex::session
