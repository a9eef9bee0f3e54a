#include "session/pump.hpp"

#include <malloc.h>
#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ws/frame.hpp"

namespace korvex::session {
namespace {

using namespace std::string_literals;

// What the fakes saw, in order: "read ab", "send \x07ab", "take", "write 3", "poll".
using Log = std::vector<std::string>;

// Every fake wait sleeps on this until the test changes a fake and wakes them all: a timer that
// never expires by itself.
class Wakeup {
  public:
    explicit Wakeup(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}

    // Completes once `ready` holds, or when the wait is abandoned.
    asio::awaitable<void> until(std::function<bool()> ready) {
        ++waits_under_way;
        while (!ready()) {
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                break;
            }
            co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        --waits_under_way;
    }
    void notify() { timer_.cancel(); }
    // Starts a wait for `ready` that completes `watch`, as the real line and host connection do:
    // cancelled before `ready` held, it says operation_aborted.
    void start(const std::function<bool()>& ready, Pump::Watch& watch) {
        asio::co_spawn(
            timer_.get_executor(), until(ready),
            asio::bind_cancellation_slot(watch.slot(), [&watch, ready](const std::exception_ptr&) {
                watch.complete(ready() ? asio::error_code() : asio::error::operation_aborted);
            }));
    }
    // Every wait of the fakes (the line's, the host's, a send's) that has not completed yet.
    int waits_under_way = 0;

  private:
    asio::steady_timer timer_;
};

std::string text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The serial line: reads come from a script, writes are taken while there is room.
struct FakeLine final : Pump::Line {
    FakeLine(Wakeup& wakeup, Log& log) : wakeup(wakeup), log(log) {}

    Wakeup& wakeup;
    Log& log;
    std::deque<Result<std::string>> reads;  // an empty read is the end of the line
    std::size_t room = std::numeric_limits<std::size_t>::max();
    std::optional<Error> write_failure;
    std::string written;

    int reads_that_found_nothing = 0;

    std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer) override {
        if (reads.empty()) {
            ++reads_that_found_nothing;
            return std::nullopt;
        }
        Result<std::string> read = std::move(reads.front());
        reads.pop_front();
        if (!read) {
            return Result<std::size_t>(std::unexpected(read.error()));
        }
        std::copy(read->begin(), read->end(), buffer.begin());
        log.push_back("read " + *read);
        return Result<std::size_t>(read->size());
    }
    void start_wait(Pump::LineWait readiness, Pump::Watch& watch) override {
        if (readiness == Pump::LineWait::readable) {
            wakeup.start([this] { return !reads.empty(); }, watch);
        } else {
            wakeup.start([this] { return room > 0 || write_failure; }, watch);
        }
    }
    std::optional<Result<std::size_t>> try_write(std::span<const std::uint8_t> bytes) override {
        if (write_failure) {
            return Result<std::size_t>(std::unexpected(*write_failure));
        }
        if (room == 0) {
            return std::nullopt;
        }
        const std::size_t taken = std::min(room, bytes.size());
        room -= taken;
        written += text_of(bytes.first(taken));
        log.push_back("write " + std::to_string(taken));
        return Result<std::size_t>(taken);
    }
    bool hung_up = false;
    asio::awaitable<Result<bool>> wait_hang_up() override {
        co_await wakeup.until([this] { return hung_up; });
        co_return hung_up;
    }
};

// The host's side of sending: a send completes at once, or, while `stuck`, waits until it is
// unstuck or abandoned, as a write to a host that reads nothing does.
struct FakeSender {
    FakeSender(Wakeup& wakeup, Log& log) : wakeup(wakeup), log(log) {}

    Wakeup& wakeup;
    Log& log;
    std::optional<Error> failure;
    std::vector<std::string> sent;
    bool stuck = false;
    bool abandoned = false;
    bool in_flight = false;
    std::string unsent;

    Result<bool> start_binary_in_place(std::span<std::uint8_t> frame_with_headroom) {
        if (failure) {
            return std::unexpected(*failure);
        }
        unsent = text_of(frame_with_headroom.subspan(ws::kMaxClientFrameHeader));
        if (stuck) {
            in_flight = true;
            return false;
        }
        record_sent();
        return true;
    }
    // Cancelled while stuck, it pauses as the connection's does: the frame stays in flight.
    asio::awaitable<Result<void>> finish_send() {
        co_await wakeup.until([this] { return !stuck || abandoned; });
        if (stuck && !abandoned) {
            log.push_back("pause");
            co_return std::unexpected(Error::os(ECANCELED));
        }
        in_flight = false;
        if (abandoned) {
            co_return std::unexpected(Error::os(ECANCELED));
        }
        record_sent();
        co_return Result<void>{};
    }
    void record_sent() {
        sent.push_back(unsent);
        log.push_back("send " + sent.back());
    }
    asio::awaitable<Result<void>> ping() {
        log.push_back("ping");
        co_return Result<void>{};
    }
    bool sending() const { return in_flight; }
    std::optional<std::uint64_t> bytes_acknowledged() const { return 0; }
    void abandon() {
        abandoned = true;
        log.push_back("abandon");
        wakeup.notify();
    }
};

// What the host connection hands out; a message's payload stays valid only until the next poll,
// as a connection's buffer does: poll scribbles over it.
struct FakeReceiver {
    struct Item {
        ws::MessageKind kind;
        std::string payload;
    };
    using Outcome = Result<std::optional<Item>>;  // nullopt: the end of the stream

    FakeReceiver(Wakeup& wakeup, Log& log) : wakeup(wakeup), log(log) {}

    Wakeup& wakeup;
    Log& log;
    std::deque<Outcome> arrived;
    // What has come to the socket but is not read yet: the next poll reads it.
    std::deque<Outcome> on_socket;
    std::string current;
    int takes = 0;

    asio::awaitable<void> poll() {
        std::fill(current.begin(), current.end(), 'X');
        log.push_back("poll");
        std::move(on_socket.begin(), on_socket.end(), std::back_inserter(arrived));
        on_socket.clear();
        co_return;
    }

    asio::awaitable<void> wait_peer_end() {
        return wakeup.until([this] { return end_arrived(); });
    }
    bool ready() const { return !arrived.empty(); }
    std::size_t ready_size() const {
        return ready() && arrived.front() && *arrived.front() ? (*arrived.front())->payload.size()
                                                              : 0;
    }
    // The keep-alive is off in these cases: nothing needs to count.
    std::uint64_t bytes_received() const { return 0; }
    bool end_arrived() const {
        return ready() && (!arrived.front() || !*arrived.front() ||
                           (*arrived.front())->kind == ws::MessageKind::close);
    }
    Result<std::optional<ws::Message>> take() {
        Outcome outcome = std::move(arrived.front());
        arrived.pop_front();
        ++takes;
        log.push_back("take");
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
        if (!*outcome) {
            return std::optional<ws::Message>();
        }
        current = (*outcome)->payload;
        return std::optional<ws::Message>(
            ws::Message{(*outcome)->kind,
                        {reinterpret_cast<const std::uint8_t*>(current.data()), current.size()}});
    }
};

FakeReceiver::Outcome binary(std::string payload) {
    return FakeReceiver::Item{ws::MessageKind::binary, std::move(payload)};
}
FakeReceiver::Outcome text(std::string payload) {
    return FakeReceiver::Item{ws::MessageKind::text, std::move(payload)};
}
FakeReceiver::Outcome close_message() {
    return FakeReceiver::Item{ws::MessageKind::close, "\x03\xe8"};
}
const FakeReceiver::Outcome kEndOfStream = std::optional<FakeReceiver::Item>();

// The sending and receiving fakes as the pump's host.
struct FakeHost final : Pump::Host {
    FakeHost(FakeSender& sender, FakeReceiver& receiver) : sender(sender), receiver(receiver) {}

    FakeSender& sender;
    FakeReceiver& receiver;

    Result<bool> start_binary_in_place(std::span<std::uint8_t> frame_with_headroom) override {
        return sender.start_binary_in_place(frame_with_headroom);
    }
    asio::awaitable<Result<void>> finish_send() override { return sender.finish_send(); }
    asio::awaitable<Result<void>> ping() override { return sender.ping(); }
    bool sending() const override { return sender.sending(); }
    std::optional<std::uint64_t> bytes_acknowledged() override {
        return sender.bytes_acknowledged();
    }
    void abandon() override { sender.abandon(); }
    asio::awaitable<void> poll() override { return receiver.poll(); }
    asio::awaitable<void> wait_peer_end() override { return receiver.wait_peer_end(); }
    void start_arrival_wait(Pump::Watch& watch) override {
        receiver.wakeup.start([this] { return receiver.ready() || !receiver.on_socket.empty(); },
                              watch);
    }
    bool ready() const override { return receiver.ready(); }
    std::size_t ready_size() const override { return receiver.ready_size(); }
    bool end_arrived() const override { return receiver.end_arrived(); }
    Result<std::optional<ws::Message>> take() override { return receiver.take(); }
    std::uint64_t bytes_received() const override { return receiver.bytes_received(); }
};

// The pump over the three fakes, run on an io_context that the test turns by hand.
struct Harness {
    // Starts the pump and lets it run until it waits for the fakes.
    void start() {
        asio::co_spawn(io, pump.run(), [this](const std::exception_ptr& thrown, SessionEnd ended) {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
            outcome = std::move(ended);
        });
        settle();
    }
    // Wakes every wait after the test changed a fake and runs until the pump waits again.
    void settle() {
        wakeup.notify();
        io.restart();
        io.poll();
    }
    std::string outcome_text() const {
        if (!outcome) {
            return "still running";
        }
        if (const auto* failed = std::get_if<Failed>(&*outcome)) {
            return failed->error.render();
        }
        return std::holds_alternative<Stopped>(*outcome) ? "stopped" : "success";
    }

    asio::io_context io;
    Wakeup wakeup{io};
    Log log;
    FakeLine line{wakeup, log};
    FakeSender sender{wakeup, log};
    FakeReceiver receiver{wakeup, log};
    FakeHost host{sender, receiver};
    SerialFrameBuffer frames{7};
    std::vector<std::string> statuses;
    std::string host_errors;  // what the host's messages would print on standard error
    HostMessageHandler host_messages{[this](const HostReport& report) {
        for (const ConsoleWrite& write : report.writes) {
            if (write.stream == Stream::err) {
                host_errors += write.text;
            }
        }
        if (report.status) {
            statuses.push_back(*report.status);
        }
    }};
    StopRequest stop;
    // No keep-alive: these cases never wait on the clock.
    Pump pump{line,
              host,
              frames,
              host_messages,
              session::PingInterval{.seconds = std::chrono::seconds(0)},
              stop};
    std::optional<SessionEnd> outcome;
};

TEST(pump_test, serial_reads_and_host_messages_are_relayed_one_to_one) {
    Harness h;
    h.start();
    h.line.reads.push_back(std::string("ab"));
    h.settle();
    h.line.reads.push_back(std::string("c"));
    h.receiver.arrived.push_back(binary("\x09xyz"));
    h.receiver.arrived.push_back(binary("\x09"));  // a lane byte alone: nothing to write
    h.receiver.arrived.push_back(binary(""));      // ignored
    h.settle();
    EXPECT_EQ(h.sender.sent, (std::vector<std::string>{"\x07"
                                                       "ab",
                                                       "\x07"
                                                       "c"}));
    EXPECT_EQ(h.line.written, "xyz");
    EXPECT_EQ(h.outcome_text(), "still running");
}

// A read of up to half the buffer took all the line had: the pump waits for the line rather
// than reading it again (a read that would find nothing); bytes that come meanwhile end that
// wait. A larger one may have more behind it, so the line is read again.
TEST(pump_test, the_line_is_read_again_at_once_only_after_a_read_of_more_than_half_the_buffer) {
    struct Row {
        const char* what;
        std::vector<std::size_t> reads;  // the sizes the line gives, one read each
        int reads_that_found_nothing;
    };
    const Row rows[] = {
        {"a serial frame of a few bytes", {2}, 0},
        {"half a buffer", {kMaxSerialRead / 2}, 0},
        {"a full buffer, then the rest", {kMaxSerialRead, 5}, 0},
        {"a full buffer that was all there was", {kMaxSerialRead}, 1},
        {"more than half a buffer that was all there was", {kMaxSerialRead / 2 + 1}, 1},
    };
    for (const Row& row : rows) {
        Harness h;
        h.start();  // an idle line: its first read finds nothing
        h.line.reads_that_found_nothing = 0;
        std::vector<std::string> frames;
        for (std::size_t at = 0; at < row.reads.size(); ++at) {
            const std::string bytes(row.reads[at], static_cast<char>('a' + at));
            h.line.reads.push_back(bytes);
            frames.push_back("\x07" + bytes);
        }
        h.settle();
        EXPECT_EQ(h.sender.sent, frames) << row.what;
        EXPECT_EQ(h.line.reads_that_found_nothing, row.reads_that_found_nothing) << row.what;
        EXPECT_EQ(h.outcome_text(), "still running") << row.what;
    }
}

// The host's socket is read without waiting only where that may find something: not after a
// wait that saw no arrivals and a read that took all the line had, since the next wait sees
// what came meanwhile.
TEST(pump_test, the_host_is_polled_only_when_the_last_wait_may_not_have_seen_its_arrivals) {
    struct Row {
        const char* what;
        std::vector<std::size_t> reads;  // the sizes the line gives, one read each
        bool message_on_socket;          // a host message came to the socket with them
        bool polled;
    };
    const Row rows[] = {
        {"a serial frame of a few bytes", {2}, false, false},
        {"a long read: the line may outrun the waits", {kMaxSerialRead, 5}, false, true},
        {"arrivals the wait saw beside the line's", {2}, true, true},
    };
    for (const Row& row : rows) {
        Harness h;
        h.start();
        h.log.clear();
        std::vector<std::string> frames;
        for (std::size_t at = 0; at < row.reads.size(); ++at) {
            const std::string bytes(row.reads[at], static_cast<char>('a' + at));
            h.line.reads.push_back(bytes);
            frames.push_back("\x07" + bytes);
        }
        if (row.message_on_socket) {
            h.receiver.on_socket.push_back(binary("\x09z"));
        }
        h.settle();
        EXPECT_EQ(h.sender.sent, frames) << row.what;
        EXPECT_EQ(std::ranges::count(h.log, "poll") > 0, row.polled) << row.what;
        EXPECT_EQ(h.line.written, row.message_on_socket ? "z" : "") << row.what;
        EXPECT_EQ(h.outcome_text(), "still running") << row.what;
    }
}

// A line that has a few bytes whenever the pump waits ends every wait; the host's arrivals, seen
// in those waits too, are still read at once.
TEST(pump_test, a_line_with_bytes_at_every_wait_does_not_hold_back_the_host) {
    Harness h;
    h.start();
    h.log.clear();
    for (char at = 'a'; at <= 'z'; ++at) {
        h.line.reads.push_back(std::string(1, at));
    }
    h.receiver.on_socket.push_back(binary("\x09h"));
    h.settle();
    const auto take = std::ranges::find(h.log, "take");
    ASSERT_NE(take, h.log.end());
    EXPECT_LE(std::count_if(h.log.begin(), take,
                            [](const std::string& line) { return line.starts_with("read "); }),
              2);
    EXPECT_EQ(h.line.written, "h");
    EXPECT_EQ(h.sender.sent.size(), 26U);
}

TEST(pump_test, host_text_messages_go_to_the_handler_and_the_relay_goes_on) {
    Harness h;
    h.start();
    h.receiver.arrived.push_back(text(R"({"t":"attached","device_id":"d","url":"u"})"));
    h.receiver.arrived.push_back(text(R"({"t":"error","reason":"r"})"));
    h.receiver.arrived.push_back(binary("\x09z"));
    h.settle();
    EXPECT_EQ(h.host_errors, "host error: r\n");
    EXPECT_EQ(h.statuses, std::vector<std::string>{"live: u"});
    EXPECT_EQ(h.host_messages.last_error(), "r");
    EXPECT_EQ(h.line.written, "z");
    EXPECT_EQ(h.outcome_text(), "still running");
}

TEST(pump_test, when_both_sources_are_ready_either_may_be_served_first) {
    Harness h;
    h.start();
    int serial_first = 0;
    int host_first = 0;
    for (int round = 0; round < 200; ++round) {
        h.log.clear();
        h.line.reads.push_back(std::string("s"));
        h.receiver.arrived.push_back(binary("\x00h"s));
        h.settle();
        const auto read = std::find(h.log.begin(), h.log.end(), "read s");
        const auto take = std::find(h.log.begin(), h.log.end(), "take");
        ASSERT_TRUE(read != h.log.end() && take != h.log.end());
        ++(read < take ? serial_first : host_first);
    }
    // Each order has odds of 2^-200 of never occurring.
    EXPECT_GT(serial_first, 0);
    EXPECT_GT(host_first, 0);
    EXPECT_EQ(h.line.written, std::string(200, 'h'));
    EXPECT_EQ(h.sender.sent.size(), 200U);
}

TEST(pump_test, later_host_messages_queue_behind_a_stalled_one_up_to_a_bound) {
    Harness h;
    h.line.room = 4;
    h.receiver.arrived.push_back(
        binary("\x00"
               "0123456789"s));
    h.start();
    EXPECT_EQ(h.line.written, "0123");
    EXPECT_EQ(h.receiver.takes, 1);

    // The line stays stalled: its own bytes still go to the host, and the host is still read: a
    // small message that comes to the socket is taken into the queue, so that what comes behind
    // it is seen; one that would overfill the queue stays with the host.
    h.line.reads.push_back(std::string("echo"));
    h.settle();
    EXPECT_EQ(h.sender.sent, (std::vector<std::string>{"\x07"
                                                       "echo"}));
    h.receiver.on_socket.push_back(
        binary("\x00"
               "abc"s));
    h.settle();
    EXPECT_EQ(h.receiver.takes, 2);
    const std::string big(kQueuedBehindLimit, 'Q');
    h.receiver.arrived.push_back(binary("\x00"s + big));
    h.line.reads.push_back(std::string("more"));
    h.settle();
    EXPECT_EQ(h.sender.sent.size(), 2U);
    EXPECT_EQ(h.receiver.takes, 2);
    EXPECT_EQ(h.line.written, "0123");

    // A little room, then all of it: the held bytes go out whole and in order (the receiver
    // scribbled over its own copy), the queued ones behind them, and only then is the big
    // message taken.
    h.line.room = 2;
    h.settle();
    EXPECT_EQ(h.line.written, "012345");
    EXPECT_EQ(h.receiver.takes, 2);
    h.line.room = std::numeric_limits<std::size_t>::max();
    h.settle();
    EXPECT_EQ(h.line.written, "0123456789abc" + big);
    EXPECT_EQ(h.receiver.takes, 3);
    EXPECT_EQ(h.outcome_text(), "still running");
}

// What the allocator has handed out and not had back, heap and mapped blocks together.
std::size_t bytes_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A burst fills the look-ahead queue behind a stalled line; once the line has taken it all, the
// queue's memory goes back, so that a port pays for a burst only while it lasts.
TEST(pump_test, the_look_ahead_queue_gives_its_memory_back_once_drained) {
    Harness h;
    h.line.room = 0;
    h.start();
    const std::size_t before = bytes_in_use();
    const std::string chunk(4096, 'b');
    const std::size_t sent = kQueuedBehindLimit;  // the first message held, the rest queued
    for (std::size_t message = 0; message < sent / chunk.size(); ++message) {
        h.receiver.on_socket.push_back(binary("\x00"s + chunk));
        h.settle();
    }
    ASSERT_EQ(h.receiver.takes, static_cast<int>(sent / chunk.size()));
    if (bytes_in_use() < before + sent / 2) {
        GTEST_SKIP() << "the allocator in use (a sanitizer's) does not report to mallinfo2";
    }

    h.line.room = std::numeric_limits<std::size_t>::max();
    h.settle();
    EXPECT_EQ(h.line.written.size(), sent);
    // The fakes' own records of the burst go too; what stays is the pump's.
    std::string().swap(h.line.written);
    Log().swap(h.log);
    EXPECT_LT(bytes_in_use(), before + kQueuedBehindLimit / 4);
    EXPECT_EQ(h.outcome_text(), "still running");
}

// A serial frame waits for a host that takes nothing: whatever ends the session meanwhile is
// seen, and the frame is abandoned with the connection.
// The frame is abandoned with the connection only when the host is gone; when the line has
// gone or the process stops, it is paused whole, for the close that follows to finish.
TEST(pump_test, while_a_frame_waits_for_the_host_the_rest_is_watched) {
    struct Row {
        std::string name;
        std::function<void(Harness&)> then;  // once the frame waits
        std::string outcome;
        bool abandoned;
    };
    const Error broken = Error::plain("IO error: Connection reset by peer (os error 104)");
    const std::vector<Row> rows = {
        {"the host's close", [](Harness& t) { t.receiver.arrived.push_back(close_message()); },
         "success", true},
        {"the end of the host's stream",
         [](Harness& t) { t.receiver.arrived.push_back(kEndOfStream); }, "success", true},
        {"the host's failure",
         [&](Harness& t) { t.receiver.arrived.push_back(std::unexpected(broken)); },
         broken.render(), true},
        {"the line's hang-up", [](Harness& t) { t.line.hung_up = true; },
         "serial port closed (EOF)", false},
        {"the process stops", [](Harness& t) { EXPECT_TRUE(t.stop.ask()); }, "stopped", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness t;
        t.sender.stuck = true;
        t.line.reads.push_back(std::string("talk"));
        t.start();
        EXPECT_TRUE(t.sender.in_flight);
        EXPECT_EQ(t.outcome_text(), "still running");
        row.then(t);
        t.settle();
        EXPECT_EQ(t.outcome_text(), row.outcome);
        // The send, and the watches for the host's end and the line's, are over before the pump
        // returns: none can complete into it once gone.
        EXPECT_EQ(t.wakeup.waits_under_way, 0);
        EXPECT_EQ(t.sender.abandoned, row.abandoned);
        // Paused, the frame is still under way, and nothing of it was counted as sent.
        EXPECT_EQ(t.sender.in_flight, !row.abandoned);
        EXPECT_TRUE(t.sender.sent.empty());
    }
}

// Neither side is served while a frame waits for the host: a host message that arrives is not
// taken, nor the host read on, and the line is not read, its buffer being in use. Once the frame
// is sent, both go on as usual.
TEST(pump_test, nothing_is_taken_from_either_side_while_a_frame_is_under_way) {
    struct Row {
        std::string name;
        std::function<void(Harness&)> meanwhile;  // while the frame waits
        std::vector<std::string> sent;            // once it has gone
        std::string written;
    };
    const std::vector<Row> rows = {
        {"a host message",
         [](Harness& t) { t.receiver.arrived.push_back(binary("\x00reply"s)); },
         {"\x07talk"},
         "reply"},
        {"more bytes on the line",
         [](Harness& t) { t.line.reads.push_back(std::string("more")); },
         {"\x07talk", "\x07more"},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness t;
        t.sender.stuck = true;
        t.line.reads.push_back(std::string("talk"));
        t.start();
        t.log.clear();
        row.meanwhile(t);
        t.settle();
        EXPECT_EQ(std::ranges::count_if(t.log,
                                        [](const std::string& line) {
                                            return line == "take" || line.starts_with("read ");
                                        }),
                  0);
        EXPECT_EQ(t.line.written, "");
        t.sender.stuck = false;
        t.settle();
        EXPECT_EQ(t.sender.sent, row.sent);
        EXPECT_EQ(t.line.written, row.written);
        EXPECT_FALSE(t.sender.abandoned);
        EXPECT_EQ(t.outcome_text(), "still running");
    }
}

TEST(pump_test, every_end_of_the_session) {
    struct Row {
        std::string name;
        std::function<void(Harness&)> arrange;  // the fakes before the pump starts
        std::function<void(Harness&)> then;     // and once it waits
        std::string outcome;
        // Where a failure came from; empty after a success.
        std::string stage;
    };
    const Error broken = Error::plain("IO error: Connection reset by peer (os error 104)");
    const std::vector<Row> rows = {
        {"end of the line",
         [](Harness& t) { t.line.reads.push_back(std::string()); },
         {},
         "serial port closed (EOF)",
         "serial"},
        {"a failed read",
         [](Harness& t) { t.line.reads.push_back(std::unexpected(Error::os(EIO))); },
         {},
         "Input/output error (os error 5)",
         "serial"},
        {"a failed send",
         [&](Harness& t) {
             t.sender.failure = broken;
             t.line.reads.push_back(std::string("x"));
         },
         {},
         broken.render(),
         "host"},
        {"a failed write to the line",
         [](Harness& t) {
             t.line.write_failure = Error::plain("write zero");
             t.receiver.arrived.push_back(binary("\x00z"s));
         },
         {},
         "write zero",
         "serial"},
        {"the host's close",
         [](Harness& t) { t.receiver.arrived.push_back(close_message()); },
         {},
         "success",
         ""},
        {"the end of the host's stream",
         [](Harness& t) { t.receiver.arrived.push_back(kEndOfStream); },
         {},
         "success",
         ""},
        {"a receive failure",
         [&](Harness& t) { t.receiver.arrived.push_back(std::unexpected(broken)); },
         {},
         broken.render(),
         "host"},
        {"a close that arrived while serial bytes wait: nothing is sent after it",
         [](Harness& t) {
             t.receiver.arrived.push_back(close_message());
             t.line.reads.push_back(std::string("late"));
             t.sender.failure = Error::plain("Sending after closing is not allowed");
         },
         {},
         "success",
         ""},
        {"a close while the line takes no more",
         [](Harness& t) {
             t.line.room = 0;
             t.receiver.arrived.push_back(binary("\x00stuck"s));
         },
         [](Harness& t) { t.receiver.arrived.push_back(close_message()); }, "success", ""},
        {"a close behind a queued message while the line takes no more",
         [](Harness& t) {
             t.line.room = 0;
             t.receiver.arrived.push_back(binary("\x00stuck"s));
         },
         [](Harness& t) {
             t.receiver.arrived.push_back(binary("\x00queued"s));
             t.receiver.arrived.push_back(close_message());
         },
         "success", ""},
        {"the process stops while the relay waits", [](Harness&) {},
         [](Harness& t) { EXPECT_TRUE(t.stop.ask()); }, "stopped", ""},
        {"the process stopped before the relay began: it reads nothing",
         [](Harness& t) {
             EXPECT_FALSE(t.stop.ask());
             t.line.reads.push_back(std::string("unread"));
         },
         {},
         "stopped",
         ""},
        {"the process stops while the line takes no more",
         [](Harness& t) {
             t.line.room = 0;
             t.receiver.arrived.push_back(binary("\x00stuck"s));
         },
         [](Harness& t) { EXPECT_TRUE(t.stop.ask()); }, "stopped", ""},
        {"a connection failure while the line takes no more",
         [](Harness& t) {
             t.line.room = 0;
             t.receiver.arrived.push_back(binary("\x00stuck"s));
         },
         [&](Harness& t) { t.receiver.arrived.push_back(std::unexpected(broken)); },
         broken.render(), "host"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The close race depends on the coin: give every case many tosses.
        for (int round = 0; round < 32; ++round) {
            Harness t;
            row.arrange(t);
            t.start();
            if (row.then) {
                EXPECT_EQ(t.outcome_text(), "still running");
                row.then(t);
                t.settle();
            }
            ASSERT_EQ(t.outcome_text(), row.outcome) << "round " << round;
            // The pump lets go of every wait it started: none can complete into it once gone.
            EXPECT_EQ(t.wakeup.waits_under_way, 0) << "round " << round;
            if (!row.stage.empty()) {
                const auto* failed = std::get_if<Failed>(&*t.outcome);
                ASSERT_NE(failed, nullptr) << "round " << round;
                EXPECT_EQ(failed->stage == FailureStage::serial ? "serial" : "host", row.stage)
                    << "round " << round;
            }
        }
    }
}

}  // namespace
}  // namespace korvex::session
