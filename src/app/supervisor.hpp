#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/journal.hpp"
#include "session/session.hpp"

namespace korvex {

// What a failed session's status names: the serial port, or the host (its password hidden).
struct SessionTarget {
    std::string_view port;
    std::string_view host;
};

// What the supervisor needs from the world, injectable so that tests run it without waiting.
struct SupervisorHooks {
    std::function<asio::awaitable<session::SessionEnd>()> run_session;
    std::function<asio::awaitable<void>(std::chrono::seconds)> sleep;
    std::function<void(std::string_view line, journal::Priority priority)> report;
    // Where the agent stands, for a service manager; optional.
    std::function<void(std::string_view text)> status;
    // Whether the process has been asked to stop: the session that ends then is not reported
    // and none follows, as after a session that ended stopped. Optional: never, without it.
    std::function<bool()> stopping;
};

// The start-up banner, with its line end; a password in the host URL is shown as "***", and
// control characters in any field as escapes (printable()).
std::string banner_line(std::string_view port, std::uint32_t baud, std::string_view host,
                        std::string_view key);
// How a session ended, with its line end: the error after a failure (also one after the host
// refused the source), else that it ended; the delay is the back-off about to be slept. Control
// characters in the error's text show as escapes (printable()). A stopped session is not
// reported: none follows.
std::string outcome_line(const session::HostClosed& closed, std::uint64_t delay_seconds);
std::string outcome_line(const session::HostRefused& refused, std::uint64_t delay_seconds);
std::string outcome_line(const session::Failed& failed, std::uint64_t delay_seconds);
// The one-line state after a session ended: the host's reason when it refused the source, else
// the session's error after the port or host it failed at, else that it ended; then the
// wall-clock time of the next attempt, which, unlike the back-off, does not go stale while the
// state is shown.
std::string outcome_status(const session::HostClosed& closed, const SessionTarget& target,
                           std::time_t next_attempt);
std::string outcome_status(const session::HostRefused& refused, const SessionTarget& target,
                           std::time_t next_attempt);
std::string outcome_status(const session::Failed& failed, const SessionTarget& target,
                           std::time_t next_attempt);
// The back-off after the given one: doubled, at most 30 seconds, never reset.
std::uint64_t next_delay(std::uint64_t delay_seconds);

// Runs one session after another, reporting each outcome and sleeping the back-off, until a
// session stops or ends while the process is stopping.
asio::awaitable<void> supervise(SessionTarget target, SupervisorHooks hooks);

}  // namespace korvex
