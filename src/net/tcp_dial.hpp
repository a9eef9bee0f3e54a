#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace korvex::net {

// The addresses for host and port: a literal IPv4 or bracketed IPv6 address as it is, a name
// through the system resolver (on a thread of its own, so the event loop never blocks on it).
// Errors: "IO error: could not resolve to any address", "IO error: failed to lookup address
// information: <resolver's reason>", "IO error: cannot start the lookup thread: <OS error>".
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> look_up(std::string host,
                                                                      std::uint16_t port);

// A TCP connection to one of the addresses, by Happy Eyeballs: the address families take turns
// (the resolver's first family first), and each next address is tried when the one before has
// not connected within kAttemptDelay or has failed, the earlier attempts still running; the first
// to connect wins and the others are closed. When all fail, the error of the last to fail. The
// socket is set up for a latency-bound, long-lived relay. Never completes while an attempt may
// still connect, so bound it (a silently dropped SYN takes the kernel minutes to give up on).
// Errors: "IO error: could not resolve to any address" for no addresses, else the OS error.
asio::awaitable<Result<asio::ip::tcp::socket>> dial(
    const std::vector<asio::ip::tcp::endpoint>& addresses);

}  // namespace korvex::net
