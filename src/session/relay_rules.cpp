#include "session/relay_rules.hpp"

#include <utility>

namespace korvex::session {

bool may_take_host_message(bool line_waits, std::size_t queued_behind, std::size_t size) {
    return !line_waits || queued_behind + size <= kQueuedBehindLimit;
}

HostWatch host_watch(bool message_ready, bool may_take) {
    return message_ready && !may_take ? HostWatch::end_only : HostWatch::read;
}

bool may_read_line(bool line_waits, bool line_may_have_bytes) {
    return !line_waits || line_may_have_bytes;
}

RelayRules::Step RelayRules::next(const RelayFacts& facts) {
    for (;;) {
        switch (phase_) {
            case Phase::turn_start:
                break;
            case Phase::sources: {
                if (source_ == 2) {
                    // Nothing was served. An end decided meanwhile comes before another wait.
                    phase_ = Phase::turn_start;
                    if (facts.end_decided) {
                        continue;
                    }
                    return Step::wait;
                }
                if ((source_ == 0) == serial_first_) {
                    if (!line_emptied_ && may_read_line(facts.line_waits, line_may_have_bytes_)) {
                        // line_read() says whether the turn goes on with its other source.
                        phase_ = Phase::turn_start;
                        return Step::read_line;
                    }
                    ++source_;
                    continue;
                }
                // Reading what the socket holds, not only what is buffered, is what lets a host
                // message through while the serial line never falls silent. Right after a wait
                // that saw no arrivals, that read would mostly find nothing: it is left out, and
                // what came meanwhile is read by a later turn's poll or ends the next wait at
                // once (asio arms every wait anew).
                if (!facts.host_ready && !host_quiet_ && !host_polled_) {
                    host_polled_ = true;
                    return Step::poll_host;
                }
                if (facts.host_end_arrived) {
                    phase_ = Phase::turn_start;  // taken at the start of the turn
                    continue;
                }
                if (facts.host_ready && may_take_host_message(facts.line_waits, facts.queued_behind,
                                                              facts.host_ready_size)) {
                    phase_ = Phase::turn_start;
                    return Step::take_host_message;
                }
                ++source_;
                continue;
            }
        }
        // The start of a turn (a step whose outcome was not told counts as done).
        phase_ = Phase::turn_start;
        host_quiet_ = std::exchange(host_quiet_after_wait_, false);
        line_emptied_ = std::exchange(line_emptied_by_read_, false);
        if (facts.end_decided) {
            return Step::end_session;
        }
        // After the host's close nothing may be sent, not even the frame of a serial read that
        // is already waiting: an end that has arrived comes before anything else.
        if (facts.host_end_arrived) {
            return Step::take_host_end;
        }
        if (std::exchange(ping_due_, false)) {
            return Step::send_ping;
        }
        phase_ = Phase::sources;
        source_ = 0;
        host_polled_ = false;
        serial_first_ = coin_() % 2 == 0;
        // A stalled write is tried again once the line may take bytes: it said so, or a serial
        // frame went out meanwhile. A try before that costs a failed write.
        if (facts.line_waits && line_may_take_) {
            return Step::write_line;
        }
    }
}

RelayRules::WaitPlan RelayRules::wait_plan(const RelayFacts& facts) const {
    const bool may_take =
        may_take_host_message(facts.line_waits, facts.queued_behind, facts.host_ready_size);
    return {.line_writable = facts.line_waits, .host = host_watch(facts.host_ready, may_take)};
}

RelayRules::LineRead RelayRules::line_read_of(std::size_t taken, std::size_t buffer_size) {
    if (taken == 0) {
        return LineRead::nothing;
    }
    return taken <= buffer_size / 2 ? LineRead::all_it_had : LineRead::more_may_wait;
}

void RelayRules::line_read(LineRead read) {
    line_may_have_bytes_ = read == LineRead::more_may_wait;
    line_emptied_by_read_ = read == LineRead::all_it_had;
    host_quiet_after_wait_ = host_quiet_ && read == LineRead::all_it_had;
    if (read != LineRead::nothing) {
        // Sending took a while: a device that talks while it is written to must not keep the
        // host's bytes from the line.
        line_may_take_ = true;
        phase_ = Phase::turn_start;
    } else {
        phase_ = Phase::sources;
        ++source_;
    }
}

void RelayRules::woken(const Seen& seen, const WaitPlan& plan) {
    line_may_have_bytes_ = seen.line_bytes;
    line_may_take_ = seen.line_room;
    // Arrivals the wait saw are read next, whatever else it saw.
    host_quiet_after_wait_ = plan.host == HostWatch::read && !seen.host;
    phase_ = Phase::turn_start;
}

}  // namespace korvex::session
