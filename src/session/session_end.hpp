#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "session/failure_stage.hpp"

namespace korvex::session {

// The host closed the connection, or its message stream ended: the session's success.
struct HostClosed {};

// The session failed, at the serial port, the host or the credential.
struct Failed {
    FailureStage stage;
    Error error;
};

// The host reported an "error" (it refuses the source, say) and then closed, or, when `then` is
// given, the session failed after all (the connection broke instead of closing). The host's
// reason is what the operator needs either way.
struct HostRefused {
    std::string reason;
    std::optional<Failed> then;
};

// The process asked the relay to stop (SIGTERM, SIGINT), and it did: no session follows, so
// nothing the host said before is reported.
struct Stopped {};

// The reason of the close frame after a stop; the relay's own end says it too.
inline constexpr std::string_view kStoppedReason = "stopped";

// How a session ended.
using SessionEnd = std::variant<HostClosed, HostRefused, Failed, Stopped>;

// `end` of a session whose host reported `host_error` as the reason of its last "error".
SessionEnd after_host_error(std::string host_error, SessionEnd end);

}  // namespace korvex::session
