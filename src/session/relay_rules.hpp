#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace korvex::session {

// The relay's decisions, as plain functions of what the pump knows and as the machine
// RelayRules built from them; the pump carries them out.

// Later host messages may wait, copied, behind one the line has not taken yet, up to this many
// bytes in all: reading the host goes on meanwhile (its pings, close, end and failure are seen),
// and past this TCP holds the host back.
inline constexpr std::size_t kQueuedBehindLimit = std::size_t{256} * 1024;

// Whether the host message ready now, of `size` payload bytes, may be taken: always when no host
// bytes wait for the line, otherwise only if it fits in the queue behind them.
bool may_take_host_message(bool line_waits, std::size_t queued_behind, std::size_t size);

// How the host is watched while the pump waits.
enum class HostWatch {
    // Read it: its messages, pings and end are looked at as they come.
    read,
    // A message has arrived that is not taken for now: the host is no longer read, so that TCP
    // holds it back, and only its end of stream or failure is watched for.
    end_only,
};
HostWatch host_watch(bool message_ready, bool may_take);

// Whether the line is read now: while host bytes wait for the line, only when it may have bytes,
// since a read after it had none mostly fails and bytes that come meanwhile end the next wait at
// once. Never while one of its frames is still being sent to the host (its buffer is in use): the
// pump asks only once the frame of the last read is sent, so no rule needs to say it.
bool may_read_line(bool line_waits, bool line_may_have_bytes);

// What the pump knows before a step, without any I/O.
struct RelayFacts {
    // The session's end was decided while the relay waited (the keep-alive gave the host up).
    bool end_decided = false;
    // The host connection has something to take, and whether that is the session's end (the
    // host's close, the end of its stream, a failure); the payload size of a text or binary one.
    bool host_ready = false;
    bool host_end_arrived = false;
    std::size_t host_ready_size = 0;
    // Host bytes wait for the line, and how many more are queued behind them.
    bool line_waits = false;
    std::size_t queued_behind = 0;
};

// The relay's turn, one step at a time, without any I/O: the pump asks next() what to do, does
// it, and says what came of it. A turn serves one event: the end that has arrived, a ping the
// keep-alive asked for, or one of the two sources (a serial read sent on as one frame, or one host
// message), after trying a stalled write to the line again once the line may take bytes. When
// both sources have something, a coin decides which is looked at first, so that neither can
// starve the other. When neither has anything, the pump waits as wait_plan() says.
class RelayRules {
  public:
    enum class Step {
        // The session ends with what was decided while the relay waited.
        end_session,
        // The host connection gives the session's end: take it.
        take_host_end,
        // Send a ping and watch it go, as a serial frame that waits is watched.
        send_ping,
        // Write the host bytes that wait to the line, until it takes no more (line_stalled()).
        write_line,
        // One read of the line that never waits, then line_read(): a frame sent on, or nothing.
        read_line,
        // Read what has arrived from the host, without waiting for it.
        poll_host,
        // Take the host's message: a text one to its handler, a binary one to the line.
        take_host_message,
        // Wait as wait_plan() says, then woken().
        wait,
    };
    // What a read of the line brought: nothing; all the line had; or so much that more may
    // wait behind it (line_read_of()).
    enum class LineRead { nothing, all_it_had, more_may_wait };
    // A read of `taken` bytes into a buffer of `buffer_size`. Up to half the buffer is all the
    // line had: at serial rates a read brings what came since the last one (a few hundred bytes
    // at 115200 baud), and a read right after it finds nothing. More is a line that outruns the
    // relay, as in a bulk transfer: more mostly waits once the frame is sent, and reading it
    // costs less than a wait.
    static LineRead line_read_of(std::size_t taken, std::size_t buffer_size);
    // What a wait for work saw; any of them may have come at once, and a wait the keep-alive's
    // alarm ended may have seen none.
    struct Seen {
        bool line_bytes = false;
        bool line_room = false;
        bool host = false;
    };
    struct WaitPlan {
        // Besides the line's bytes and the keep-alive's alarm: the line's room, and the host.
        bool line_writable = false;
        HostWatch host = HostWatch::read;
    };

    // The coin is a minstd_rand seeded with `coin_seed`.
    explicit RelayRules(std::uint32_t coin_seed) : coin_(coin_seed) {}

    Step next(const RelayFacts& facts);
    WaitPlan wait_plan(const RelayFacts& facts) const;

    // What came of a step.
    void line_read(LineRead read);
    void line_stalled() { line_may_take_ = false; }
    void woken(const Seen& seen, const WaitPlan& plan);
    // The keep-alive asks for a ping, sent at the start of the next turn.
    void ping_due() { ping_due_ = true; }

  private:
    // Between steps a turn is at its start, or serving its two sources.
    enum class Phase { turn_start, sources };

    std::minstd_rand coin_;
    Phase phase_ = Phase::turn_start;
    // Which of the turn's two sources is served (2: neither had anything), whether the line is
    // the first, and whether the host was read in this turn.
    int source_ = 0;
    bool serial_first_ = false;
    bool host_polled_ = false;
    // What the line may do now, as far as the pump can tell without a system call.
    bool line_may_have_bytes_ = true;
    bool line_may_take_ = true;
    // The last read took all the line had; and the same for the turn under way only, which does
    // not read the line: that read would find nothing, and bytes that come meanwhile end the next
    // wait at once, since every wait arms the line's readiness anew. Later turns read it as
    // before, so that a host that ends every wait at once cannot keep the line from being read.
    bool line_emptied_by_read_ = false;
    bool line_emptied_ = false;
    // The last wait, which watched the host's socket for arrivals, saw none; and the same for
    // the turn under way only. It lasts one turn more when that turn's read took all the line
    // had: the turn after it reads nothing and waits, and the wait sees the host's arrivals. Any
    // other turn may follow a send or a flow that never waits, and reads the host.
    bool host_quiet_after_wait_ = false;
    bool host_quiet_ = false;
    bool ping_due_ = false;
};

}  // namespace korvex::session
