#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "net/connect_options.hpp"
#include "ws/connection.hpp"

namespace korvex::ws {

// Lookup, TCP connection, TLS and the opening handshake together may take this long; then the
// attempt fails naming the step it was in: "IO error: TCP connect timed out: Connection timed
// out (os error 110)" (or name lookup, TLS handshake, WebSocket handshake).
inline constexpr std::chrono::seconds kSetUpLimit{30};

// Connects to a ws:// or wss:// URL and completes the opening handshake, all within kSetUpLimit.
// When the options name an HTTP proxy for the URL (proxy_for), the connection runs through a
// CONNECT tunnel, and the proxy's time counts against the same limit; TLS takes their files.
// Bytes the host sent right behind its handshake response are kept as the first frame bytes.
asio::awaitable<Result<Connection>> connect(std::string_view url,
                                            const net::ConnectOptions& options);

}  // namespace korvex::ws
