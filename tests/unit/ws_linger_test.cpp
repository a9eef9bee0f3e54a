#include "ws/linger.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace korvex::ws {
namespace {

using std::chrono::milliseconds;

struct Look {
    int at_ms;
    std::optional<std::size_t> unacknowledged;
    bool heard;
    bool host_closed;
    std::optional<LingerEnd> expected;
};

// Plays the looks of one linger in order; each gives its verdict.
void play(const char* name, const std::vector<Look>& looks) {
    LingerWatch watch;
    for (const Look& look : looks) {
        EXPECT_EQ(watch.look({milliseconds(look.at_ms), look.unacknowledged, look.heard,
                              look.host_closed}),
                  look.expected)
            << name << " at " << look.at_ms << " ms";
    }
}

constexpr auto keep = std::nullopt;

TEST(linger_test, lets_go_when_the_host_is_done_has_everything_or_nothing_moves) {
    // The host's close ends it at once, with bytes still on their way to it.
    play("host closed",
         {{100, 5000, false, false, keep}, {200, 5000, true, true, LingerEnd::host_closed}});
    // Everything acknowledged, the close frame included.
    play("acknowledged", {{100, 9000, false, false, keep},
                          {200, 100, false, false, keep},
                          {300, 0, false, false, LingerEnd::all_acknowledged}});
    // A host that reads nothing and sends nothing: let go after 5 s of stillness.
    play("still", {{100, 7000, false, false, keep},
                   {4900, 7000, false, false, keep},
                   {5000, 7000, false, false, LingerEnd::stalled}});
    // The socket cannot tell what is outstanding: stillness still ends it, never acknowledgement.
    play("unknown queue", {{100, std::nullopt, false, false, keep},
                           {5000, std::nullopt, false, false, LingerEnd::stalled}});
}

TEST(linger_test, movement_either_way_keeps_it_until_the_bound) {
    // A host that polls but reads late: what it sends keeps the linger alive past 5 s.
    play("polling host", {{100, 9000, true, false, keep},
                          {4000, 9000, true, false, keep},
                          {8000, 9000, true, false, keep},
                          {12900, 9000, false, false, keep},
                          {13100, 9000, false, false, LingerEnd::stalled}});
    // A slow link: acknowledgements trickle in, the host sends nothing.
    play("slow link", {{100, 60000, false, false, keep},
                       {4000, 50000, false, false, keep},
                       {8500, 40000, false, false, keep},
                       {13400, 40000, false, false, keep},
                       {13500, 40000, false, false, LingerEnd::stalled}});
    // A queue that grows (the close frame joined it) is no movement.
    play("growing queue", {{100, 100, false, false, keep},
                           {2000, 231, false, false, keep},
                           {5000, 231, false, false, LingerEnd::stalled}});
    // Never longer than 30 s, however much moves.
    play("bound",
         {{29900, 500, true, false, keep}, {30000, 400, true, false, LingerEnd::time_limit}});
}

TEST(linger_test, waits_for_what_is_left_to_write_and_a_stop_cuts_the_bound_short) {
    LingerWatch watch;
    // The socket took all it was given, but the frame under way and the close are not all in it.
    EXPECT_EQ(watch.look({milliseconds(100), 0, true, false, false}), keep);
    EXPECT_EQ(watch.look({milliseconds(200), 0, false, false, true}), LingerEnd::all_acknowledged);

    LingerWatch stopping;
    EXPECT_EQ(stopping.look({milliseconds(1000), 9000, true, false}), keep);
    stopping.limit_to(milliseconds(6000));
    EXPECT_EQ(stopping.look({milliseconds(5900), 8000, true, false}), keep);
    EXPECT_EQ(stopping.look({milliseconds(6000), 7000, true, false}), LingerEnd::time_limit);
    // A later, longer limit does not lengthen it.
    LingerWatch twice;
    twice.limit_to(milliseconds(2000));
    twice.limit_to(milliseconds(20000));
    EXPECT_EQ(twice.look({milliseconds(2000), 100, true, false}), LingerEnd::time_limit);
}

}  // namespace
}  // namespace korvex::ws
