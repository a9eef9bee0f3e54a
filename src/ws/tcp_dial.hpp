#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"

namespace korvex::ws {

// The addresses for host and port: a literal IPv4 or bracketed IPv6 address as it is, a name
// through the system resolver (on a thread of its own, so the event loop never blocks on it).
// Errors: "IO error: could not resolve to any address", "IO error: failed to lookup address
// information: <resolver's reason>".
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> look_up(std::string host,
                                                                      std::uint16_t port);

// A TCP connection to the first of the addresses that accepts, trying them in order; when all
// fail, the last attempt's error. The socket is set up for a latency-bound, long-lived relay.
asio::awaitable<Result<asio::ip::tcp::socket>> dial(
    const std::vector<asio::ip::tcp::endpoint>& addresses);

}  // namespace korvex::ws
