#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>

#include "ws/connection.hpp"

namespace korvex::ws {

// Ends a connection that the client closes itself, so that nothing it sent before is lost:
// finishes the frame a session left under way, if any, sends a close frame with `close_payload`
// behind it, then sends nothing more; from the start it reads and drops what the host sends,
// answering nothing, and lets the socket go when LingerWatch says (the host closed, everything
// sent has been acknowledged, nothing moved for a few seconds, or the bound has passed). Returns
// at once: the rest runs as a task of its own on the connection's io_context, and at most one
// runs at a time there: a new one makes the one before let go at once. Without a TLS
// close_notify: the close frame already ends the stream inside TLS, and waiting for the host's
// close_notify would be one more wait to bound.
void close_lingering(Connection connection, std::span<const std::uint8_t> close_payload);

// Completes once the linger under way on this executor's io_context, if any, has let go, which
// it now does within `within` at the latest; at once when none is under way. For a process that
// is stopping: the device's last words get a few seconds to reach the host.
asio::awaitable<void> finish_lingering(std::chrono::milliseconds within);

}  // namespace korvex::ws
