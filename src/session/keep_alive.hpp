#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvex::session {

// The ping interval when the environment does not set one: below the 30 s and 60 s idle limits
// that proxies and load balancers commonly apply.
inline constexpr std::chrono::seconds kDefaultPingInterval{20};
// The longest interval the setting takes: a day.
inline constexpr std::chrono::seconds kMaxPingInterval{86400};

// The ping interval, and the words that name the setting it came from ("<setting>=30", "the
// default <setting> of 20 s"), which the line that gives a host up ends with: the setting as it
// stands, which is not "=20" when the operator set nothing at all.
struct PingInterval {
    std::chrono::seconds seconds = kDefaultPingInterval;
    std::string setting = {};
};

// A ping interval as the operator wrote it: whole seconds, 0 to turn pings off. Anything else
// that is not such a number gives the reason it is refused, the words that follow the setting
// and its value.
std::expected<std::chrono::seconds, std::string> parse_ping_interval(std::string_view written);

// When a quiet host is pinged and when a host is given up, as a rule of time alone: the caller
// says what happened and when, and asks what is due now and when to ask again. No clock is read
// here.
//
// A host is alive while it makes progress: it sends us bytes, or it takes ours (the socket's
// unacknowledged queue falls). A thin uplink or a host that reads late is slow, not dead.
//
// Nothing heard from the host for one interval: a ping is due, once it can be written whole
// (not while a frame of ours is under way; the ping waits for it). The host is given up when,
// for a whole interval after the ping went out, it has neither sent anything nor taken any of
// our bytes: its pong may wait behind our own backlog, but then the host takes that backlog.
// While a frame of ours waits and the host neither sends nor takes anything for two intervals,
// it is given up as not taking. While the caller itself is not reading the host (its own
// back-pressure holds the host back), the host cannot be heard, so its silence is not judged; the
// interval starts again when reading resumes.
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
    // The host acknowledged bytes of ours.
    void took(TimePoint now);
    // Whether a frame of ours is being written and waits for the host: no ping can go out
    // meanwhile.
    void sending(bool waiting);
    // The ping due() asked for is on its way to the writer; pinged() once it is written whole.
    void ping_asked();
    void pinged(TimePoint now);
    // Whether the caller has stopped reading the host for now.
    void holding_back(bool holding, TimePoint now);

    Due due(TimePoint now) const;
    // When due() may give something new; std::nullopt when nothing can become due until the
    // caller says more (a frame under way ends, a ping asked for goes out).
    std::optional<TimePoint> next_deadline() const;

    // The error that ends a session when due() says the host is silent or not taking.
    Error failure(Due due) const;

  private:
    // When an unanswered ping gives the host up, if one is out.
    std::optional<TimePoint> silence_deadline() const;

    std::chrono::seconds interval_;
    std::string setting_;
    TimePoint quiet_since_;  // the host last sent something
    TimePoint alive_since_;  // the host last sent or took something
    std::optional<TimePoint> pinged_at_;
    bool ping_asked_ = false;
    bool sending_ = false;
    bool holding_back_ = false;
};

}  // namespace korvex::session
