#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

// The rules of Happy Eyeballs (RFC 8305) for reaching a host with several addresses: which address
// to try next and when. A dead address family (IPv6 packets dropped somewhere on the way is
// common) then costs a quarter of a second instead of the whole set-up time. No I/O here: the
// dialler asks and moves the sockets.
namespace korvex::net {

// How long an attempt has to connect before the next one starts beside it.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// The order to try addresses in, as indices into `families` (one address family per address, in
// the resolver's order): the families take turns, the resolver's first family first, each keeping
// its own addresses in the resolver's order. {6, 6, 4, 4} gives {0, 2, 1, 3}.
std::vector<std::size_t> interleave_families(std::span<const int> families);

// When each of `attempts` connection attempts starts: the first at once; each next one `delay`
// after the latest start, or at once when an attempt fails. Attempts already started keep
// running: the first to connect wins.
class AttemptPacing {
  public:
    using Clock = std::chrono::steady_clock;

    AttemptPacing(std::size_t attempts, Clock::duration delay);

    // The attempt to start at `now`, if one is due. Ask again after starting it: at most one is
    // due.
    std::optional<std::size_t> start_due(Clock::time_point now);
    // One of the started attempts has failed.
    void failed();
    // When the next attempt becomes due unless one fails before; none once all have started.
    std::optional<Clock::time_point> next_start() const;
    // Every attempt has started and failed.
    bool exhausted() const;

  private:
    std::size_t attempts_;
    Clock::duration delay_;
    std::size_t started_ = 0;
    std::size_t running_ = 0;
    Clock::time_point due_ = Clock::time_point::min();
};

}  // namespace korvex::net
