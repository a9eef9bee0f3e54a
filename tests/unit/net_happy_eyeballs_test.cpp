// Which address the dialler tries next and when: the family order and the pacing of attempts.

#include "net/happy_eyeballs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace korvex::net {
namespace {

using std::chrono::milliseconds;
constexpr int v4 = 4;
constexpr int v6 = 6;

TEST(net_happy_eyeballs_test, families_take_turns_starting_with_the_resolvers_first) {
    struct Case {
        std::vector<int> families;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},                          // nothing resolved
        {{v4, v4, v4}, {0, 1, 2}},         // one family keeps the resolver's order
        {{v6, v6, v4, v4}, {0, 2, 1, 3}},  // IPv6 first as resolved, then alternating
        {{v4, v6, v6, v6},
         {0, 1, 2, 3}},  // IPv4 first when the resolver says so; the rest at the end
        {{v6, v6, v6, v4}, {0, 3, 1, 2}},  // the lone IPv4 address comes second, not last
    };
    for (const auto& [families, expected] : cases) {
        EXPECT_EQ(interleave_families(families), expected) << ::testing::PrintToString(families);
    }
}

// What the pacing makes of attempts that fail after the given time or never answer (a black
// hole): the time each attempt starts, and when the dialler has to give up, if ever.
struct Timeline {
    std::vector<int> starts_ms;
    std::optional<int> exhausted_ms;
    bool operator==(const Timeline&) const = default;
};

void PrintTo(const Timeline& timeline, std::ostream* out) {
    *out << "starts at " << ::testing::PrintToString(timeline.starts_ms) << " ms, given up at "
         << (timeline.exhausted_ms ? std::to_string(*timeline.exhausted_ms) + " ms" : "never");
}

Timeline play(const std::vector<std::optional<int>>& fails_after_ms) {
    using Clock = AttemptPacing::Clock;
    const Clock::time_point origin{};
    AttemptPacing pacing(fails_after_ms.size(), kAttemptDelay);
    std::vector<std::optional<int>> fails_at_ms(fails_after_ms.size());
    Timeline timeline;
    int now = 0;
    for (;;) {
        while (const auto attempt = pacing.start_due(origin + milliseconds(now))) {
            timeline.starts_ms.push_back(now);
            if (const auto after = fails_after_ms[*attempt]) {
                fails_at_ms[*attempt] = now + *after;
            }
        }
        if (pacing.exhausted()) {
            timeline.exhausted_ms = now;
            return timeline;
        }
        std::optional<int> next;
        for (const auto& failure : fails_at_ms) {
            if (failure && (!next || *failure < *next)) {
                next = failure;
            }
        }
        if (const auto due = pacing.next_start()) {
            const auto due_ms =
                static_cast<int>(std::chrono::duration_cast<milliseconds>(*due - origin).count());
            next = std::min(next.value_or(due_ms), due_ms);
        }
        if (!next) {
            return timeline;  // only attempts that never answer are left
        }
        now = *next;
        for (auto& failure : fails_at_ms) {
            if (failure == now) {
                failure.reset();
                pacing.failed();
            }
        }
    }
}

TEST(net_happy_eyeballs_test, attempts_start_250_ms_apart_or_at_once_after_a_failure) {
    const std::optional<int> never;
    struct Case {
        std::vector<std::optional<int>> fails_after_ms;
        Timeline expected;
    };
    const std::vector<Case> cases = {
        // nothing to try: given up at once
        {{}, {{}, 0}},
        // black holes: one more attempt every 250 ms, the earlier ones still running
        {{never, never, never}, {{0, 250, 500}, std::nullopt}},
        // a refusal starts the next attempt at once
        {{10, never}, {{0, 10}, std::nullopt}},
        // an early attempt failing while a later one runs also starts the next at once
        {{300, never, never}, {{0, 250, 300}, std::nullopt}},
        // every address refuses: given up with the last failure
        {{5, 5, 5}, {{0, 5, 10}, 15}},
        // the last attempt failing while the first still waits is not the end
        {{never, 10}, {{0, 250}, std::nullopt}},
        // slow failures after the pace: given up only when the slowest has failed
        {{400, 100}, {{0, 250}, 400}},
    };
    for (const auto& [fails_after_ms, expected] : cases) {
        EXPECT_EQ(play(fails_after_ms), expected) << ::testing::PrintToString(fails_after_ms);
    }
}

}  // namespace
}  // namespace korvex::net
