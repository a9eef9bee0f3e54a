// The keep-alive rule as a function of time: what is due when, for a host that answers, one that
// never does, one that is slow but takes our bytes, one held back by the agent itself and one
// that takes nothing.

#include "session/keep_alive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvex::session {
namespace {

using namespace std::chrono_literals;
using Due = KeepAlive::Due;
using TimePoint = KeepAlive::TimePoint;

// These tests read no clock. Each time is an offset from this point, so the outcome does not
// depend on how fast the test runs.
const TimePoint kStart{1000s};

TimePoint at(std::chrono::milliseconds offset) {
    return kStart + offset;
}

// Turns the value into a word, so that a failed comparison prints "ping" and not the bytes of an
// enum.
std::string name(Due due) {
    switch (due) {
        case Due::nothing:
            return "nothing";
        case Due::ping:
            return "ping";
        case Due::host_silent:
            return "host_silent";
        case Due::host_not_taking:
            return "host_not_taking";
    }
    return "?";
}

TEST(keep_alive_test, what_is_due_when) {
    struct Row {
        const char* what;
        std::function<void(KeepAlive&)> events;  // what happened, interval 20 s from kStart
        std::chrono::milliseconds asked;         // when due() is asked
        Due due;
        std::optional<std::chrono::milliseconds> next;  // next_deadline()
    };
    // The next deadline is a point in time and not a time left, so one that has been reached is
    // still reported: asked at 20 s, a due ping has its deadline at 20 s. A deadline counts as
    // reached at its exact moment, which is why some rows ask at 19'999 ms and others at 20 s. An
    // empty one means that there is nothing to wait for.
    const std::vector<Row> rows = {
        {"an idle session sends nothing in the first interval", [](KeepAlive&) {}, 19'999ms,
         Due::nothing, 20s},
        {"a quiet interval makes a ping due", [](KeepAlive&) {}, 20s, Due::ping, 20s},
        {"anything heard starts the interval again", [](KeepAlive& k) { k.heard(at(15s)); }, 34s,
         Due::nothing, 35s},
        {"a host that takes our bytes but says nothing is still pinged, for the proxies between",
         [](KeepAlive& k) { k.took(at(15s)); }, 20s, Due::ping, 20s},
        {"a ping asked for is not asked again while it goes out",
         [](KeepAlive& k) { k.ping_asked(); }, 30s, Due::nothing, std::nullopt},
        {"a ping is answered by the end of the next interval, or the host is silent",
         [](KeepAlive& k) { k.pinged(at(20s)); }, 39'999ms, Due::nothing, 40s},
        {"a ping unanswered for an interval: the dead host",
         [](KeepAlive& k) { k.pinged(at(20s)); }, 40s, Due::host_silent, 40s},
        {"an answer clears the ping",
         [](KeepAlive& k) {
             k.pinged(at(20s));
             // The ping alone would make the host silent at 20 + 20 = 40 s. The answer removes
             // that deadline and the next ping is due at 21 + 20 = 41 s.
             k.heard(at(21s));
         },
         40s, Due::nothing, 41s},
        {"a second ping does not move the first one's deadline",
         [](KeepAlive& k) {
             k.pinged(at(20s));
             // The deadline stays at 20 + 20 = 40 s and does not become 50 s. If each ping moved
             // it, repeated pings could put off the verdict on a dead host without end.
             k.pinged(at(30s));
         },
         40s, Due::host_silent, 40s},
        {"a slow but steady host: its pong waits behind our backlog, which it takes meanwhile",
         [](KeepAlive& k) {
             k.pinged(at(20s));
             k.took(at(30s));
             // Bytes taken move the deadline of an open ping: 45 + 20 = 65 s, so at 60 s the host
             // still has time, though the ping itself is 40 s old.
             k.took(at(45s));
         },
         60s, Due::nothing, 65s},
        {"the same host once it stops taking anything: silent an interval after its last",
         [](KeepAlive& k) {
             k.pinged(at(20s));
             k.took(at(45s));
         },
         65s, Due::host_silent, 65s},
        {"a host held back by the agent is not judged",
         [](KeepAlive& k) {
             k.pinged(at(20s));
             // While the agent holds the host back, an answer may be waiting unread, so silence
             // proves nothing and no deadline runs.
             k.holding_back(true, at(25s));
         },
         600s, Due::nothing, std::nullopt},
        {"once reading resumes the host has a whole interval again",
         [](KeepAlive& k) {
             k.pinged(at(20s));
             k.holding_back(true, at(25s));
             // The interval counts from the release: 600 + 20 = 620 s. Counted from the ping at 20
             // s, the host would be called silent the moment reading resumes.
             k.holding_back(false, at(600s));
         },
         619s, Due::nothing, 620s},
        {"no ping while a frame waits for the host: it could not be written whole",
         [](KeepAlive& k) { k.sending(true); }, 30s, Due::nothing, 40s},
        {"the ping goes out once the frame is through",
         [](KeepAlive& k) {
             k.sending(true);
             k.took(at(25s));
             // Taking bytes is not being heard, so the ping still counts from the start and has
             // been due since 20 s, not since 25 + 20 = 45 s.
             k.sending(false);
         },
         30s, Due::ping, 20s},
        {"a frame the host neither takes nor answers for two intervals",
         [](KeepAlive& k) {
             k.heard(at(10s));
             // sending() is given no time, so the wait is measured from the last sign of the host:
             // heard at 10 s, plus two intervals of 20 s, makes 50 s. The ping that would be due
             // at 30 s is held back by the frame.
             k.sending(true);
         },
         50s, Due::host_not_taking, 50s},
        {"a host behind a long backlog of ours that takes it slowly is not given up",
         [](KeepAlive& k) {
             k.sending(true);
             // The last bytes are taken at 120 s, as the loop includes its end, so the limit is
             // 120 + 40 = 160 s.
             for (auto taken = 5s; taken <= 120s; taken += 5s) {
                 k.took(at(taken));
             }
         },
         150s, Due::nothing, 160s},
        {"a frame waiting holds while the agent holds the host back too",
         [](KeepAlive& k) {
             k.holding_back(true, at(0s));
             // Holding the host back suspends the verdict on silence but not this one, since the
             // host can take bytes whether or not the agent reads. The limit is 0 + 40 = 40 s.
             k.sending(true);
         },
         40s, Due::host_not_taking, 40s},
        {"a send that ended is no longer judged",
         [](KeepAlive& k) {
             k.sending(true);
             k.sending(false);
             // The deadline is that of the next ping, 45 + 20 = 65 s, and not the 45 + 40 = 85 s
             // that a frame still waiting would give.
             k.heard(at(45s));
         },
         50s, Due::nothing, 65s},
    };
    for (const Row& row : rows) {
        // Each row gets its own object, because the events leave state behind that would shift the
        // deadlines of the next row.
        KeepAlive keep_alive({.seconds = 20s}, kStart);
        row.events(keep_alive);
        EXPECT_EQ(name(keep_alive.due(at(row.asked))), name(row.due)) << row.what;
        const auto next = keep_alive.next_deadline();
        EXPECT_EQ(next.has_value(), row.next.has_value()) << row.what;
        // Compares the times only if both exist; a mismatch in presence has already been reported
        // above.
        if (next && row.next) {
            EXPECT_EQ(*next, at(*row.next)) << row.what;
        }
    }
}

TEST(keep_alive_test, an_interval_of_zero_turns_it_off) {
    KeepAlive keep_alive({.seconds = 0s}, kStart);
    keep_alive.pinged(kStart);
    // An open ping and a waiting frame are the two states that can end in a failure. With an
    // interval of zero taken literally, both deadlines would be reached at once.
    keep_alive.sending(true);
    EXPECT_EQ(keep_alive.due(at(1000000s)), Due::nothing);
    EXPECT_FALSE(keep_alive.next_deadline().has_value());
}

TEST(keep_alive_test, the_failures_name_the_time_and_the_setting_as_it_stands) {
    struct Row {
        PingInterval interval;
        const char* silent;
        const char* not_taking;
    };
    // The words that name the setting come from the environment table (settings_test): here they
    // are only carried to the end of the line.
    const Row rows[] = {
        // Set in the environment: the assignment as the operator would find it in the file.
        {{.seconds = 3s, .setting = "KORVEX_AGENT_PING_INTERVAL=3"},
         "host did not answer a ping within 3 s (KORVEX_AGENT_PING_INTERVAL=3)",
         "host took no bytes for 6 s (KORVEX_AGENT_PING_INTERVAL=3)"},
        // Set to the default's value: still the operator's own setting.
        {{.seconds = 20s, .setting = "KORVEX_AGENT_PING_INTERVAL=20"},
         "host did not answer a ping within 20 s (KORVEX_AGENT_PING_INTERVAL=20)",
         "host took no bytes for 40 s (KORVEX_AGENT_PING_INTERVAL=20)"},
        // Not set, or refused: no assignment that is in no file.
        {{.seconds = 20s, .setting = "the default KORVEX_AGENT_PING_INTERVAL of 20 s"},
         "host did not answer a ping within 20 s (the default KORVEX_AGENT_PING_INTERVAL of 20 s)",
         "host took no bytes for 40 s (the default KORVEX_AGENT_PING_INTERVAL of 20 s)"},
    };
    for (const Row& row : rows) {
        const KeepAlive keep_alive(row.interval, kStart);
        EXPECT_EQ(keep_alive.failure(Due::host_silent).render(), row.silent);
        // This failure names two intervals, as 3 s gives 6 s and 20 s gives 40 s, matching the
        // limit on a waiting frame in the table above.
        EXPECT_EQ(keep_alive.failure(Due::host_not_taking).render(), row.not_taking);
    }
}

// Unset is no value to parse: the environment table gives the default then (settings_test).
TEST(keep_alive_test, the_setting_is_whole_seconds_from_zero_to_a_day) {
    struct Row {
        const char* text;
        // An empty optional marks a text that must be refused, which differs from 0, a valid value
        // that turns the keep-alive off.
        std::optional<long> seconds;
    };
    const Row rows[] = {
        {"0", 0},  // off
        {"1", 1},
        {"86400", 86400},
        {"86401", {}},  // above a day
        {"", {}},       // set but empty
        {"-1", {}},
        {"1.5", {}},
        {"20s", {}},
        {" 20", {}},
        {"99999999999999999999", {}},  // beyond any integer
    };
    for (const Row& row : rows) {
        const auto parsed = parse_ping_interval(row.text);
        // Ends the test on a mismatch, so that the branches below read a value or an error that is
        // really there.
        ASSERT_EQ(parsed.has_value(), row.seconds.has_value()) << row.text;
        if (parsed) {
            EXPECT_EQ(parsed->count(), *row.seconds) << row.text;
        } else {
            // One reason serves every refused text, whether it is empty, signed, out of range or
            // too large to convert.
            EXPECT_EQ(parsed.error(), "is not a whole number of seconds from 0 to 86400")
                << row.text;
        }
    }
}

}  // namespace
}  // namespace korvex::session
