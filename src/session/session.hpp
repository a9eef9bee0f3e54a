#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/args.hpp"
#include "session/failure_stage.hpp"
#include "session/host_messages.hpp"
#include "ws/keep_alive.hpp"

namespace korvex::session {

// How a session ended.
struct SessionEnd {
    // Success only when the host closes or its message stream ends.
    Result<void> outcome;
    // The reason of the last "error" the host reported during the session, if any: a host that
    // refuses a source says why and then closes, which ends the session without an error of its
    // own.
    std::optional<std::string> host_error;
    // What a failed outcome failed at; meaningless after a success.
    FailureStage failed_stage = FailureStage::host;
};

// What the operator chose, through the environment, for every session.
struct SessionSettings {
    // A host quiet this long is pinged, and given up when it stays quiet as long again; zero
    // turns both off.
    std::chrono::seconds ping_interval = ws::kDefaultPingInterval;
};

// One connected period: serial link open, host connection, hello, then the pump until either
// side ends. `status` hears "live: <watch url>" when the host attaches the source.
asio::awaitable<SessionEnd> run(const cli::Args& args, const SessionSettings& settings,
                                std::string_view key, std::string_view device, StatusSink status);

}  // namespace korvex::session
