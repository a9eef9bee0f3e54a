// The relay's decisions while one side is slow, as a table of what the pump knows.

#include "session/relay_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace korvex::session {
namespace {

TEST(relay_rules_test, a_host_message_is_taken_when_nothing_waits_or_it_fits_in_the_queue) {
    struct Row {
        const char* what;
        bool line_waits;
        std::size_t queued_behind;
        std::size_t size;
        bool taken;
    };
    const Row rows[] = {
        {"nothing waits for the line: any size", false, 0, 64 * 1024 * 1024, true},
        {"the line is stalled, the queue is empty, a small message", true, 0, 10, true},
        {"it fills the queue exactly", true, kQueuedBehindLimit - 10, 10, true},
        {"one byte over", true, kQueuedBehindLimit - 10, 11, false},
        {"a message larger than the queue waits for the line", true, 0, kQueuedBehindLimit + 1,
         false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(may_take_host_message(row.line_waits, row.queued_behind, row.size), row.taken)
            << row.what;
    }
}

TEST(relay_rules_test, the_host_is_read_unless_a_message_waits_that_is_not_taken) {
    EXPECT_EQ(host_watch(false, false), HostWatch::read);     // nothing arrived
    EXPECT_EQ(host_watch(true, true), HostWatch::read);       // taken next
    EXPECT_EQ(host_watch(true, false), HostWatch::end_only);  // held back: TCP does the rest
}

// That no frame of the line's is under way is the pump's to keep (pump_test).
TEST(relay_rules_test, the_line_is_read_unless_host_bytes_wait_and_it_had_none) {
    struct Row {
        const char* what;
        bool line_waits, may_have_bytes, read;
    };
    const Row rows[] = {
        {"idle", false, false, true},
        {"host bytes wait and the line had none", true, false, false},
        {"host bytes wait and the line woke readable", true, true, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(may_read_line(row.line_waits, row.may_have_bytes), row.read) << row.what;
    }
}

TEST(relay_rules_test, a_read_of_up_to_half_the_buffer_took_all_the_line_had) {
    using LineRead = RelayRules::LineRead;
    struct Row {
        const char* what;
        std::size_t taken;
        LineRead read;
    };
    const Row rows[] = {
        {"nothing", 0, LineRead::nothing},
        {"one byte", 1, LineRead::all_it_had},
        {"a read at 115200 baud", 230, LineRead::all_it_had},
        {"half the buffer", 2048, LineRead::all_it_had},
        {"a byte more than half", 2049, LineRead::more_may_wait},
        {"the whole buffer", 4096, LineRead::more_may_wait},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RelayRules::line_read_of(row.taken, 4096), row.read) << row.what;
    }
}

}  // namespace
}  // namespace korvex::session

namespace korvex::session {
namespace {

using Step = RelayRules::Step;

// A seed whose first tosses of the coin serve the line first (true) or the host, in turn.
std::uint32_t seed_tossing(const std::vector<bool>& line_first) {
    for (std::uint32_t seed = 1;; ++seed) {
        std::minstd_rand coin(seed);
        if (std::ranges::all_of(line_first, [&](bool line) { return (coin() % 2 == 0) == line; })) {
            return seed;
        }
    }
}

// What the pump tells the machine after a step.
enum class Told {
    nothing,
    line_may_have_more,
    line_gave_all_it_had,
    line_had_none,
    line_stalled,
    woken_readable,
    woken_readable_host_too,  // the host's arrivals were seen in the same wait
    woken_writable,
    woken_host,
    woken_alarm,
    ping_due
};

// One step: what the pump knows, what the machine asks for, and what the pump then tells it.
struct Move {
    RelayFacts facts;
    Step step;
    Told told = Told::nothing;
};

void tell(RelayRules& rules, const RelayFacts& facts, Told told) {
    const auto woken = [&](const RelayRules::Seen& seen) {
        rules.woken(seen, rules.wait_plan(facts));
    };
    switch (told) {
        case Told::nothing:
            break;
        case Told::line_may_have_more:
            rules.line_read(RelayRules::LineRead::more_may_wait);
            break;
        case Told::line_gave_all_it_had:
            rules.line_read(RelayRules::LineRead::all_it_had);
            break;
        case Told::line_had_none:
            rules.line_read(RelayRules::LineRead::nothing);
            break;
        case Told::line_stalled:
            rules.line_stalled();
            break;
        case Told::woken_readable:
            woken({.line_bytes = true});
            break;
        case Told::woken_readable_host_too:
            woken({.line_bytes = true, .host = true});
            break;
        case Told::woken_writable:
            woken({.line_room = true});
            break;
        case Told::woken_host:
            woken({.host = true});
            break;
        case Told::woken_alarm:
            woken({});
            break;
        case Told::ping_due:
            rules.ping_due();
            break;
    }
}

const RelayFacts kIdle{};
const RelayFacts kLineWaits{.line_waits = true};
const RelayFacts kHostMessage{.host_ready = true, .host_ready_size = 10};
const RelayFacts kHostEnd{.host_ready = true, .host_end_arrived = true};

TEST(relay_rules_test, each_turn_serves_one_event_in_the_order_the_relay_needs) {
    struct Row {
        const char* what;
        std::vector<bool> line_first;  // the coin's tosses, turn by turn
        std::vector<Move> moves;
    };
    const std::vector<Row> rows = {
        // Neither source has anything: each is looked at once, then the pump waits.
        {"idle, the line first",
         {true},
         {{kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::poll_host},
          {kIdle, Step::wait}}},
        {"idle, the host first",
         {false},
         {{kIdle, Step::poll_host},
          {kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::wait}}},
        // A serial read ends the turn; the next one starts with a fresh toss.
        {"a serial frame is a turn",
         {true, true},
         {{kIdle, Step::read_line, Told::line_may_have_more}, {kIdle, Step::read_line}}},
        // A read that took all the line had is not followed by one that would find nothing: the
        // host is looked at, then the wait watches the line.
        {"a short serial read is not read after",
         {true, true},
         {{kIdle, Step::read_line, Told::line_gave_all_it_had},
          {kIdle, Step::poll_host},
          {kIdle, Step::wait}}},
        // Only that one turn leaves the line out: a host that ends every wait at once (a flood
        // of pings) cannot keep it from being read.
        {"a host that ends every wait leaves the line read",
         {true, false, false},
         {{kIdle, Step::read_line, Told::line_gave_all_it_had},
          {kIdle, Step::poll_host},
          {kIdle, Step::wait, Told::woken_host},
          {kIdle, Step::poll_host},
          {kIdle, Step::read_line}}},
        // A message already buffered needs no read of the socket.
        {"a buffered host message is taken without a poll",
         {false},
         {{kHostMessage, Step::take_host_message}}},
        // What was decided while waiting ends the session before anything else.
        {"an end decided while waiting",
         {},
         {{{.end_decided = true, .host_ready = true, .host_end_arrived = true},
           Step::end_session}}},
        // The host's end comes before a ping due and before a serial frame that waits.
        {"the host's end before a ping",
         {true},
         {{kIdle, Step::read_line, Told::ping_due}, {kHostEnd, Step::take_host_end}}},
        {"the host's end seen by a poll is taken at once",
         {false},
         {{kIdle, Step::poll_host}, {kHostEnd, Step::take_host_end}}},
        // A ping the keep-alive asked for goes out at the start of the next turn, which then
        // starts over.
        {"a ping due",
         {true, true, true},
         {{kIdle, Step::read_line, Told::line_may_have_more},
          {kIdle, Step::read_line, Told::ping_due},
          {kIdle, Step::send_ping},
          {kIdle, Step::read_line}}},
        // An end decided during the looks comes before the wait.
        {"an end decided while polling",
         {true},
         {{kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::poll_host},
          {{.end_decided = true}, Step::end_session}}},
        // After a wait the line ended, the host's socket is not read in the next turn, but is in
        // the one after.
        {"no poll right after a wait the host did not end",
         {false, false, false},
         {{kIdle, Step::poll_host},
          {kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::wait, Told::woken_readable},
          {kIdle, Step::read_line, Told::line_may_have_more},
          {kIdle, Step::poll_host}}},
        // A read that took all the line had leads to the next wait, which sees the host's
        // arrivals: no poll between them, whichever source is looked at first.
        {"a quiet wait and a short read, the line first",
         {true, true, true},
         {{kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::poll_host},
          {kIdle, Step::wait, Told::woken_readable},
          {kIdle, Step::read_line, Told::line_gave_all_it_had},
          {kIdle, Step::wait}}},
        {"a quiet wait and a short read, the host first",
         {true, false, false},
         {{kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::poll_host},
          {kIdle, Step::wait, Told::woken_readable},
          {kIdle, Step::read_line, Told::line_gave_all_it_had},
          {kIdle, Step::wait}}},
        // Arrivals the wait saw, though the line ended it, are read in the next turn.
        {"arrivals seen beside the line's",
         {true, false},
         {{kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::poll_host},
          {kIdle, Step::wait, Told::woken_readable_host_too},
          {kIdle, Step::poll_host}}},
        {"arrivals seen beside the line's, after a short read",
         {true, true, true},
         {{kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::poll_host},
          {kIdle, Step::wait, Told::woken_readable_host_too},
          {kIdle, Step::read_line, Told::line_gave_all_it_had},
          {kIdle, Step::poll_host}}},
        // The quiet lasts one turn more only: a turn that serves a host message reads it again.
        {"a quiet wait, a short read, then a buffered message",
         {true, true, true, true},
         {{kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::poll_host},
          {kIdle, Step::wait, Told::woken_readable},
          {kIdle, Step::read_line, Told::line_gave_all_it_had},
          {kHostMessage, Step::take_host_message},
          {kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::poll_host}}},
        {"a poll after a wait the host ended",
         {false, false},
         {{kIdle, Step::poll_host},
          {kIdle, Step::read_line, Told::line_had_none},
          {kIdle, Step::wait, Told::woken_host},
          {kIdle, Step::poll_host}}},
        // Host bytes wait for the line: the write is tried first while the line may take
        // bytes, and the line is read only when it may have some.
        {"a stalled line is written to once it may take bytes",
         {true, true, true},
         {{kLineWaits, Step::write_line, Told::line_stalled},
          {kLineWaits, Step::read_line, Told::line_had_none},
          {kLineWaits, Step::poll_host},
          {kLineWaits, Step::wait, Told::woken_host},
          // The host woke it: no write, and the line, which had nothing, is not read.
          {kLineWaits, Step::poll_host},
          {kLineWaits, Step::wait, Told::woken_writable},
          {kLineWaits, Step::write_line}}},
        {"a serial frame sent lets the stalled line be tried again",
         {true, true},
         {{kLineWaits, Step::write_line, Told::line_stalled},
          {kLineWaits, Step::read_line, Told::line_may_have_more},
          {kLineWaits, Step::write_line}}},
        // A host message that does not fit the queue behind the stalled bytes stays where it
        // is.
        {"a message over the queue's bound is not taken",
         {false},
         {{kLineWaits, Step::write_line, Told::line_stalled},
          {{.host_ready = true, .host_ready_size = kQueuedBehindLimit + 1, .line_waits = true},
           Step::read_line,
           Told::line_had_none},
          {{.host_ready = true, .host_ready_size = kQueuedBehindLimit + 1, .line_waits = true},
           Step::wait}}},
        {"a message that fits the queue is taken",
         {false},
         {{kLineWaits, Step::write_line, Told::line_stalled},
          {{.host_ready = true, .host_ready_size = 10, .line_waits = true, .queued_behind = 100},
           Step::take_host_message}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RelayRules rules(seed_tossing(row.line_first));
        for (std::size_t at = 0; at < row.moves.size(); ++at) {
            const Move& move = row.moves[at];
            EXPECT_EQ(rules.next(move.facts), move.step) << "step " << at;
            tell(rules, move.facts, move.told);
        }
    }
}

TEST(relay_rules_test, the_wait_watches_the_line_s_room_only_while_bytes_wait_for_it) {
    const RelayRules rules(1);
    struct Row {
        const char* what;
        RelayFacts facts;
        bool line_writable;
        HostWatch host;
    };
    const Row rows[] = {
        {"idle", kIdle, false, HostWatch::read},
        {"bytes wait for the line", kLineWaits, true, HostWatch::read},
        {"a message that does not fit is held back",
         {.host_ready = true, .host_ready_size = kQueuedBehindLimit + 1, .line_waits = true},
         true,
         HostWatch::end_only},
    };
    for (const Row& row : rows) {
        const RelayRules::WaitPlan plan = rules.wait_plan(row.facts);
        EXPECT_EQ(plan.line_writable, row.line_writable) << row.what;
        EXPECT_EQ(plan.host, row.host) << row.what;
    }
}

// Over many seeds both orders occur: neither source can starve the other.
TEST(relay_rules_test, the_coin_serves_either_source_first) {
    int line_first = 0;
    int host_first = 0;
    for (std::uint32_t seed = 1; seed <= 64; ++seed) {
        RelayRules rules(seed);
        const RelayFacts both{.host_ready = true, .host_ready_size = 1};
        ++(rules.next(both) == Step::read_line ? line_first : host_first);
    }
    EXPECT_GT(line_first, 0);
    EXPECT_GT(host_first, 0);
}

}  // namespace
}  // namespace korvex::session
