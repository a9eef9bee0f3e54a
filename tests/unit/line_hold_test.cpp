// The serial port held between sessions, on a pseudo-terminal: what the reader holds while no
// session relays, how a session takes the line over and relays the held bytes first, and what
// lets the line go.

#include "session/line_hold.hpp"

#include <sys/file.h>

#include <array>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pseudo_terminal.hpp"
#include "session/pump.hpp"

namespace korvex::session {
namespace {

using test_support::Pty;

// Turns the loop until `done` holds, for a generous while at most.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Turns the loop for a short while, for whatever is ready to happen.
void turn(asio::io_context& io) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
}

// Whether another program could take the device right now (the agent's lock is free).
bool lockable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

// What a session's reads of the line give, one read after each readiness, until it has `count`
// bytes or the line stays quiet.
std::string relay_reads(asio::io_context& io, Pump::Line& line, std::size_t count) {
    std::string got;
    std::array<std::uint8_t, 4096> buffer{};
    while (got.size() < count) {
        bool readable = false;
        HeldHandler woken;
        woken.hold([&readable] { readable = true; });
        Pump::Watch readiness(woken);
        line.start_wait(Pump::LineWait::readable, readiness);
        if (!run_until(io, [&] { return readable; })) {
            break;
        }
        if (const auto read = line.try_read(buffer); read && *read) {
            got.append(reinterpret_cast<const char*>(buffer.data()), **read);
        }
    }
    return got;
}

// Lends the line once `held` says the reader has held all it should, as a session that comes
// then would; one that comes earlier gives the line back, and the reader goes on.
Result<LineHold::Lent> lend_when(asio::io_context& io, LineHold& hold,
                                 const std::function<bool(HoldRing&)>& held) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
        Result<LineHold::Lent> lent = hold.lend();
        if (!lent || held(lent->held) || std::chrono::steady_clock::now() > deadline) {
            return lent;
        }
        hold.session_ended(true);
    }
}

std::string take_all(HoldRing& ring) {
    std::string taken;
    std::array<std::uint8_t, 64> buffer{};
    while (const std::size_t count = ring.take(buffer)) {
        taken.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    return taken;
}

class line_hold_test : public ::testing::Test {
  protected:
    SerialLink open_link() {
        return test_support::opened_or_abort(
            SerialLink::open(io.get_executor(), pty.slave_path(), 9600, {}));
    }

    asio::io_context io;
    Pty pty;
};

// Bytes the device sent while no session relayed are the first a session reads, before those
// that come once it relays, which the reader, stopped, left in the device: nothing doubled,
// nothing reordered.
TEST_F(line_hold_test, what_the_device_said_while_held_comes_first_then_the_live_bytes) {
    LineHold hold(64, "KORVEX_AGENT_HOLD");
    ASSERT_TRUE(hold.on());
    hold.hold(open_link());
    EXPECT_TRUE(hold.holding());
    pty.send("while away;");
    Result<LineHold::Lent> lent =
        lend_when(io, hold, [](HoldRing& held) { return held.size() == 11; });
    ASSERT_TRUE(lent) << lent.error().render();
    ASSERT_EQ(lent->held.size(), 11U);
    pty.send("live");
    turn(io);
    EXPECT_EQ(lent->held.size(), 11U) << "the reader read on after the session took the line over";
    LineOnSerialLink line(lent->link, &lent->held);
    EXPECT_EQ(relay_reads(io, line, 15), "while away;live");
    EXPECT_TRUE(lent->held.empty());
}

// More than the ring holds: the session gets the newest bytes, and learns how many went.
TEST_F(line_hold_test, a_ring_that_overflows_keeps_the_newest_bytes_and_counts_the_rest) {
    LineHold hold(8, "KORVEX_AGENT_HOLD");
    hold.hold(open_link());
    const std::string said = "abcdefghijklmnopqrst";
    std::uint64_t dropped = 0;
    pty.send(said);
    Result<LineHold::Lent> lent = lend_when(io, hold, [&](HoldRing& held) {
        dropped += held.take_dropped();
        return held.size() + dropped == said.size();
    });
    ASSERT_TRUE(lent) << lent.error().render();
    EXPECT_EQ(dropped, 12U);
    LineOnSerialLink line(lent->link, &lent->held);
    EXPECT_EQ(relay_reads(io, line, 8), "mnopqrst");
}

// An unplugged adapter ends the hold: the link is closed, and the next session opens the port
// afresh. A session that connected meanwhile is told how the line ended; what was held before
// the end stays for the next relay.
TEST_F(line_hold_test, the_lines_end_while_held_lets_it_go_and_keeps_what_was_held) {
    LineHold hold(64, "KORVEX_AGENT_HOLD");
    hold.hold(open_link());
    pty.send("last words");
    Result<LineHold::Lent> lent =
        lend_when(io, hold, [](HoldRing& held) { return held.size() == 10; });
    ASSERT_TRUE(lent) << lent.error().render();
    HoldRing& held = lent->held;
    hold.session_ended(true);
    pty.hang_up();
    EXPECT_TRUE(run_until(io, [&] { return !hold.holding(); }));
    const Result<LineHold::Lent> after_the_end = hold.lend();
    ASSERT_FALSE(after_the_end);
    // A hung-up pseudo-terminal reads as the end of the file or fails with EIO.
    const std::string end = after_the_end.error().render();
    EXPECT_TRUE(end == "serial port closed (EOF)" || end == "Input/output error (os error 5)")
        << end;
    EXPECT_EQ(take_all(held), "last words");
}

// After a session the line stays held, exclusive and read, or is closed for others to take.
TEST_F(line_hold_test, a_session_that_ended_keeps_the_line_held_or_closes_it) {
    LineHold hold(64, "KORVEX_AGENT_HOLD");
    hold.hold(open_link());
    ASSERT_TRUE(hold.lend());
    hold.session_ended(true);
    EXPECT_TRUE(hold.holding());
    EXPECT_FALSE(lockable(pty.slave_path()));
    pty.send("x");
    Result<LineHold::Lent> lent = lend_when(io, hold, [](HoldRing& held) { return !held.empty(); });
    ASSERT_TRUE(lent) << lent.error().render();
    EXPECT_EQ(take_all(lent->held), "x");
    hold.session_ended(false);
    EXPECT_FALSE(hold.holding());
    EXPECT_TRUE(lockable(pty.slave_path()));
}

// Without the hold there is no ring and nothing is held; a session's end changes nothing.
TEST(line_hold_off_test, holds_nothing) {
    LineHold hold(0, "KORVEX_AGENT_HOLD");
    EXPECT_FALSE(hold.on());
    hold.session_ended(true);
    EXPECT_FALSE(hold.holding());
}

}  // namespace
}  // namespace korvex::session
