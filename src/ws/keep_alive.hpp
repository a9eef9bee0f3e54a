#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvex::ws {

// The ping interval when the environment does not set one: below the 30 s and 60 s idle limits
// that proxies and load balancers commonly apply.
inline constexpr std::chrono::seconds kDefaultPingInterval{20};
// The longest interval the setting takes: a day.
inline constexpr std::chrono::seconds kMaxPingInterval{86400};

// The ping interval, and whether KORVEX_AGENT_PING_INTERVAL set it: the line that gives a host up
// names the setting as it stands, which is not "=20" when the variable is not there at all.
struct PingInterval {
    std::chrono::seconds seconds = kDefaultPingInterval;
    bool set_in_environment = false;
};

// KORVEX_AGENT_PING_INTERVAL as the operator wrote it: whole seconds, 0 to turn pings off. Unset
// gives the default; anything else that is not such a number gives the reason it is refused.
std::expected<PingInterval, std::string> parse_ping_interval(const char* text);

// When a quiet host is pinged and when a host is given up, as a rule of time alone: the caller
// says what happened and when, and asks what is due now and when to ask again. No clock is read
// here.
//
// Nothing heard from the host for one interval: a ping is due. Nothing heard for a further
// interval after it (or after a ping that could not even be written): the host is silent. While
// the caller itself is not reading the host (its own back-pressure holds the host back), the host
// cannot be heard and is not judged; the interval starts again when reading resumes. Separately,
// a frame of ours that the host takes no byte of for two intervals means the host is not taking.
class KeepAlive {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Due { nothing, ping, host_silent, host_not_taking };

    // An interval of zero turns the rule off: nothing is ever due.
    KeepAlive(PingInterval interval, TimePoint now);

    bool on() const { return interval_.count() != 0; }
    std::chrono::seconds interval() const { return interval_; }

    // Bytes of any kind arrived from the host.
    void heard(TimePoint now);
    // A ping went out, or was due but could not be written: from now it counts as unanswered.
    void pinged(TimePoint now);
    // Whether the caller has stopped reading the host for now.
    void holding_back(bool holding, TimePoint now);
    // A frame of ours waits for the host since `since` (the start of its write, or the last byte
    // the host took of it); std::nullopt once no write is waiting.
    void sending(std::optional<TimePoint> since);

    Due due(TimePoint now) const;
    // When due() may give something new; std::nullopt when nothing can become due.
    std::optional<TimePoint> next_deadline() const;

    // The error that ends a session when due() says the host is silent or not taking.
    Error failure(Due due) const;

  private:
    std::chrono::seconds interval_;
    bool interval_set_in_environment_;
    TimePoint quiet_since_;
    std::optional<TimePoint> pinged_at_;
    std::optional<TimePoint> sending_since_;
    bool holding_back_ = false;
};

}  // namespace korvex::ws
