/*
 * Records what happened to the host as three time points and three flags, and computes each
 * verdict from them on demand: the event methods only store, while due() and next_deadline() only
 * read. Bytes from the host restart both clocks and clear an outstanding ping; bytes it merely
 * takes move alive_since_ alone, so a host that drains our backlog in silence is still pinged. The
 * tests in due() and next_deadline() must change together, or the caller sleeps past a verdict.
 */
#include "session/keep_alive.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace korvex::session {

std::expected<std::chrono::seconds, std::string> parse_ping_interval(std::string_view written) {
    long long seconds = -1;
    const auto [end, error] =
        std::from_chars(written.data(), written.data() + written.size(), seconds);
    // The end check refuses trailing text such as "30s", since from_chars stops at the first
    // character it cannot use. 86400 passes, 86401 does not.
    if (written.empty() || error != std::errc() || end != written.data() + written.size() ||
        seconds < 0 || seconds > kMaxPingInterval.count()) {
        return std::unexpected("is not a whole number of seconds from 0 to " +
                               std::to_string(kMaxPingInterval.count()));
    }
    return std::chrono::seconds(seconds);
}

KeepAlive::KeepAlive(PingInterval interval, TimePoint now)
    : interval_(interval.seconds),
      setting_(std::move(interval.setting)),
      quiet_since_(now),
      alive_since_(now) {}

void KeepAlive::heard(TimePoint now) {
    quiet_since_ = now;
    alive_since_ = std::max(alive_since_, now);
    pinged_at_.reset();
    ping_asked_ = false;
}

void KeepAlive::took(TimePoint now) {
    alive_since_ = std::max(alive_since_, now);
}

void KeepAlive::sending(bool waiting) {
    sending_ = waiting;
}

void KeepAlive::ping_asked() {
    ping_asked_ = true;
}

void KeepAlive::pinged(TimePoint now) {
    ping_asked_ = false;
    // A further ping keeps the first one's time, so it cannot push the silence deadline out.
    if (!pinged_at_) {
        pinged_at_ = now;
    }
}

void KeepAlive::holding_back(bool holding, TimePoint now) {
    // Only the change from held to read restarts the clocks: a repeated false must not pass for a
    // sign of life.
    if (holding_back_ && !holding) {
        // The host could not be heard meanwhile: judge it afresh from now.
        heard(now);
    }
    holding_back_ = holding;
}

std::optional<KeepAlive::TimePoint> KeepAlive::silence_deadline() const {
    if (!pinged_at_) {
        return std::nullopt;
    }
    // With an interval of 20 s, a ping at 100 and bytes taken at 110 give 130.
    return std::max(*pinged_at_, alive_since_) + interval_;
}

KeepAlive::Due KeepAlive::due(TimePoint now) const {
    if (interval_.count() == 0) {
        return Due::nothing;
    }
    // Comes before the holding-back test, so a stuck frame ends the session even while the host is
    // not being read.
    if (sending_ && now >= alive_since_ + 2 * interval_) {
        return Due::host_not_taking;
    }
    if (holding_back_) {
        return Due::nothing;
    }
    if (const auto silent = silence_deadline()) {
        return now >= *silent ? Due::host_silent : Due::nothing;
    }
    if (ping_asked_ || sending_) {
        return Due::nothing;
    }
    return now >= quiet_since_ + interval_ ? Due::ping : Due::nothing;
}

std::optional<KeepAlive::TimePoint> KeepAlive::next_deadline() const {
    if (interval_.count() == 0) {
        return std::nullopt;
    }
    std::optional<TimePoint> deadline;
    const auto sooner = [&](TimePoint candidate) {
        deadline = deadline ? std::min(*deadline, candidate) : candidate;
    };
    if (sending_) {
        sooner(alive_since_ + 2 * interval_);
    }
    if (!holding_back_) {
        if (const auto silent = silence_deadline()) {
            sooner(*silent);
        } else if (!ping_asked_ && !sending_) {
            sooner(quiet_since_ + interval_);
        }
    }
    return deadline;
}

Error KeepAlive::failure(Due due) const {
    const std::string seconds = std::to_string(interval_.count());
    const std::string setting = " (" + setting_ + ")";
    if (due == Due::host_not_taking) {
        return Error::plain("host took no bytes for " + std::to_string(2 * interval_.count()) +
                            " s" + setting);
    }
    return Error::plain("host did not answer a ping within " + seconds + " s" + setting);
}

}  // namespace korvex::session
