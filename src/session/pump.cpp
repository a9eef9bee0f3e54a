#include "session/pump.hpp"

#include <malloc.h>
#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <string_view>
#include <utility>
#include <variant>

#include "net/await_tuple.hpp"

namespace korvex::session {

Pump::Pump(Line& line, Host& host, SerialFrameBuffer& frames, HostMessageHandler& host_messages,
           PingInterval ping_interval, StopRequest& stop)
    : line_(line),
      host_(host),
      frames_(frames),
      host_messages_(host_messages),
      stop_(stop),
      rules_(std::random_device{}()),
      keep_alive_(std::move(ping_interval), Clock::now()) {}

asio::awaitable<SessionEnd> Pump::run() {
    using asio::experimental::awaitable_operators::operator||;
    executor_ = co_await asio::this_coro::executor;
    // What the relay throws is carried past the race with the keep-alive, which waits for a
    // success, and past the watches' release, and thrown again here.
    std::exception_ptr thrown;
    Result<void> ended;
    alarm_.emplace(executor_, Clock::time_point::max());
    stop_.listen([this] { stop_relay(); });
    if (stop_.asked()) {
        stop_relay();
    }
    if (!keep_alive_.on()) {
        ended = co_await relay_catching(thrown);
    } else {
        keep_alive_timer_.emplace(executor_);
        // The keep-alive ends only when cancelled, once the relay has ended.
        auto raced = co_await (relay_catching(thrown) || keep_alive());
        ended = std::move(std::get<0>(raced));
    }
    co_await stand_down();
    // Only now: a stop asked meanwhile still finds the session live, and waits for its close.
    stop_.stop_listening();
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    if (ended) {
        co_return HostClosed{};
    }
    if (ended.error().render() == kStoppedReason) {
        co_return Stopped{};
    }
    co_return Failed{failed_stage_, std::move(ended.error())};
}

asio::awaitable<Result<void>> Pump::relay_catching(std::exception_ptr& thrown) {
    try {
        co_return co_await relay();
    } catch (...) {
        thrown = std::current_exception();
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> Pump::relay() {
    for (;;) {
        note_host_activity();
        const RelayFacts facts = relay_facts();
        switch (rules_.next(facts)) {
            case RelayRules::Step::end_session:
                co_return std::move(*end_);
            case RelayRules::Step::take_host_end:
                co_return end_of_host();
            case RelayRules::Step::send_ping: {
                asio::awaitable<Result<void>> ping = host_.ping();
                end_ = co_await send_watched(std::move(ping));
                if (!end_) {
                    // Written whole: from now on it counts as unanswered.
                    keep_alive_.pinged(Clock::now());
                }
                break;
            }
            case RelayRules::Step::write_line:
                if (Result<void> written = write_to_line(); !written) {
                    co_return line_failed(std::move(written.error()));
                }
                break;
            case RelayRules::Step::read_line: {
                const Result<RelayRules::LineRead> served = co_await serve_serial();
                if (!served) {
                    co_return std::unexpected(served.error());
                }
                rules_.line_read(*served);
                break;
            }
            case RelayRules::Step::poll_host:
                co_await host_.poll();
                break;
            case RelayRules::Step::take_host_message:
                if (Result<void> taken = take_host_message(); !taken) {
                    co_return std::unexpected(std::move(taken.error()));
                }
                break;
            case RelayRules::Step::wait: {
                const RelayRules::WaitPlan plan = rules_.wait_plan(facts);
                keep_alive_.holding_back(plan.host == HostWatch::end_only, Clock::now());
                const RelayRules::Seen seen = co_await wait_for_work(plan);
                rules_.woken(seen, plan);
                break;
            }
        }
    }
}

RelayFacts Pump::relay_facts() const {
    return {.end_decided = end_.has_value(),
            .host_ready = host_.ready(),
            .host_end_arrived = host_.end_arrived(),
            .host_ready_size = host_.ready_size(),
            .line_waits = writing(),
            .queued_behind = queued_.size()};
}

// The host's close, the end of its stream or the failure: success for the first two.
Result<void> Pump::end_of_host() {
    Result<std::optional<ws::Message>> end = host_.take();
    if (!end) {
        return std::unexpected(std::move(end.error()));
    }
    return {};
}

// Anything that has arrived from the host since this was last noted counts as life.
void Pump::note_host_activity() {
    if (const std::uint64_t received = host_.bytes_received(); received != heard_bytes_) {
        heard_bytes_ = received;
        keep_alive_.heard(Clock::now());
    }
}

// Whether the host has acknowledged bytes of ours since this was last noted: a host that takes
// our backlog, however slowly, is alive. One system call, so asked at the keep-alive's deadlines
// only.
void Pump::note_host_taking(Clock::time_point now) {
    const std::optional<std::uint64_t> acknowledged = host_.bytes_acknowledged();
    if (acknowledged && *acknowledged != acknowledged_bytes_) {
        acknowledged_bytes_ = *acknowledged;
        keep_alive_.took(now);
    }
}

// The process asked the relay to stop: it ends at its next step, or its wait ends now. A frame
// under way is paused, not abandoned.
void Pump::stop_relay() {
    if (!end_) {
        end_ = std::unexpected(Error::plain(std::string(kStoppedReason)));
    }
    alarm_->cancel();
}

// One serial read, if bytes are waiting, sent on as one frame and written out before the
// next read; what the read brought.
asio::awaitable<Result<RelayRules::LineRead>> Pump::serve_serial() {
    const std::span<std::uint8_t> space = frames_.read_space();
    std::optional<Result<std::size_t>> read = line_.try_read(space);
    if (!read) {
        co_return RelayRules::LineRead::nothing;
    }
    if (!*read) {
        co_return line_failed(std::move(read->error()));
    }
    if (**read == 0) {
        co_return line_failed(Error::plain("serial port closed (EOF)"));
    }
    // Mostly the socket takes the frame at once; only a frame that has to wait is watched.
    const Result<bool> sent = host_.start_binary_in_place(frames_.frame_with_headroom(**read));
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    if (!*sent) {
        asio::awaitable<Result<void>> finishing = host_.finish_send();
        end_ = co_await send_watched(std::move(finishing));
    }
    co_return RelayRules::line_read_of(**read, space.size());
}

// The host message that has arrived and may be taken. While host bytes wait for the line, a
// binary message joins the queue behind them.
Result<void> Pump::take_host_message() {
    Result<std::optional<ws::Message>> taken = host_.take();
    const ws::Message& message = **taken;  // neither a failure nor the end: not end_arrived()
    switch (message.kind) {
        case ws::MessageKind::text:
            host_messages_.handle(std::string_view(
                reinterpret_cast<const char*>(message.payload.data()), message.payload.size()));
            break;
        case ws::MessageKind::binary:
            // The host's first byte is its lane byte, dropped unread; an empty message has
            // none.
            if (message.payload.size() <= 1) {
                break;
            }
            if (writing()) {
                queued_.insert(queued_.end(), message.payload.begin() + 1, message.payload.end());
                break;
            }
            unwritten_ = message.payload.subspan(1);
            if (Result<void> written = write_to_line(); !written) {
                return line_failed(std::move(written.error()));
            }
            break;
        case ws::MessageKind::close:
        case ws::MessageKind::ping:
        case ws::MessageKind::pong:
            // A close is end_arrived(); the connection answers pings by itself.
            break;
    }
    return {};
}

std::unexpected<Error> Pump::line_failed(Error error) {
    failed_stage_ = FailureStage::serial;
    return std::unexpected(std::move(error));
}

// Writes host bytes, the queued ones after the current, until all are on the line or the
// line takes no more for now.
Result<void> Pump::write_to_line() {
    for (;;) {
        while (!unwritten_.empty()) {
            std::optional<Result<std::size_t>> written = line_.try_write(unwritten_);
            if (!written) {
                rules_.line_stalled();
                hold_unwritten();
                return {};
            }
            if (!*written) {
                return std::unexpected(std::move(written->error()));
            }
            unwritten_ = unwritten_.subspan(**written);
        }
        if (queued_.empty()) {
            break;
        }
        // The queue becomes the held bytes, and the spent held buffer the next queue: in a
        // steady flow neither is allocated again.
        std::swap(held_, queued_);
        queued_.clear();
        unwritten_ = held_;
    }
    held_.clear();
    if (held_.capacity() > kKeptHeldCapacity || queued_.capacity() > kKeptHeldCapacity) {
        // A burst is over: its copies go back whole (assigning {} would keep the capacity),
        // and so do the heap pages they leave free. glibc keeps those dirty otherwise: the
        // copies grew through smaller blocks, and once a mapped block of theirs was freed,
        // blocks of that size come from the heap, whose top it trims only beyond twice that.
        // So a port that had a burst costs no more than one that did not.
        held_ = std::vector<std::uint8_t>();
        queued_ = std::vector<std::uint8_t>();
        ::malloc_trim(0);
    }
    return {};
}

// The bytes the line has not taken yet point into the connection's buffer, which moves and
// is reused as soon as the host is read again: they are copied here first, once.
void Pump::hold_unwritten() {
    if (!held_.empty()) {
        return;  // copied at an earlier stall of the same message
    }
    held_.assign(unwritten_.begin(), unwritten_.end());
    unwritten_ = held_;
}

// Runs beside the relay for the whole session, waking at the keep-alive rule's deadlines
// only, so that the relay's own waits arm no timer. A ping due is left to the relay, which writes
// it once no frame is under way; a host given up ends the session, and the connection is
// abandoned so that a write it never takes stops too. Either way the alarm wakes the relay.
asio::awaitable<Result<void>> Pump::keep_alive() {
    for (;;) {
        // With nothing to judge (the host held back, nothing being sent), it looks again
        // after an interval; once the session's end is decided, not at all: the relay is on its
        // way out and cancels this wait.
        const std::optional<Clock::time_point> next = keep_alive_.next_deadline();
        keep_alive_timer_->expires_at(end_   ? Clock::time_point::max()
                                      : next ? *next
                                             : Clock::now() + keep_alive_.interval());
        auto [cancelled] = co_await keep_alive_timer_->async_wait(kAwaitTuple);
        if (cancelled) {
            co_return Result<void>();  // the relay has ended
        }
        note_host_activity();
        const Clock::time_point now = Clock::now();
        note_host_taking(now);
        keep_alive_.sending(host_.sending());
        const KeepAlive::Due due = keep_alive_.due(now);
        if (due == KeepAlive::Due::host_silent || due == KeepAlive::Due::host_not_taking) {
            end_ = std::unexpected(keep_alive_.failure(due));
            host_.abandon();
            alarm_->cancel();
        } else if (due == KeepAlive::Due::ping) {
            ask_for_ping();
        }
    }
}

// The relay sends it at the start of its next turn.
void Pump::ask_for_ping() {
    keep_alive_.ping_asked();
    rules_.ping_due();
    alarm_->cancel();
}

// The wait for work, once per frame at serial rates: the line's bytes, its room while host bytes
// wait for it, the host's arrivals (or, while it is held back, its end alone) and the keep-alive's
// alarm. It ends at once when one of them completed since the last wait, and otherwise when the
// first does; it says all that it saw. A watch that completed is armed again here, the others
// are left as they are: one wait started and none cancelled per frame, and the loop wakes for
// nothing else.
asio::awaitable<RelayRules::Seen> Pump::wait_for_work(const RelayRules::WaitPlan& plan) {
    const bool held_back = plan.host == HostWatch::end_only;
    want_line(line_bytes_, LineWait::readable);
    if (plan.line_writable) {
        want_line(line_room_, LineWait::writable);
    }
    if (held_back) {
        want_host_end();
    } else {
        want_arrivals();
    }
    want_alarm();
    co_await until_a_wanted_watch_fires();
    alarm_rung_.fired_ = false;
    const RelayRules::Seen seen{
        .line_bytes = std::exchange(line_bytes_.fired_, false),
        .line_room = plan.line_writable && std::exchange(line_room_.fired_, false),
        .host = held_back ? host_end_.fired_ : std::exchange(host_arrivals_.fired_, false)};
    if (held_back) {
        // Once the wait is over the host may be read again, and a watch for its end left
        // standing would call it ended whatever of its stream is still unread.
        co_await let_go(host_end_);
    }
    co_return seen;
}

void Pump::want_line(Watch& watch, LineWait readiness) {
    if (want(watch)) {
        line_.start_wait(readiness, watch);
    }
}

void Pump::want_arrivals() {
    if (want(host_arrivals_)) {
        host_.start_arrival_wait(host_arrivals_);
    }
}

void Pump::want_host_end() {
    if (want(host_end_)) {
        start(host_end_, host_.wait_peer_end(), [this] { return host_.end_arrived(); });
    }
}

// The device's last word: a hang-up, or the failure that keeps the line from being watched.
void Pump::want_hang_up() {
    if (want(line_hang_up_)) {
        start(line_hang_up_, line_.wait_hang_up(), [this](Result<bool> hung_up) {
            if (hung_up && !*hung_up) {
                return false;  // cancelled
            }
            line_end_ =
                hung_up ? Error::plain("serial port closed (EOF)") : std::move(hung_up.error());
            return true;
        });
    }
}

// The keep-alive wakes the relay by cancelling the alarm, which never expires by itself.
void Pump::want_alarm() {
    if (want(alarm_rung_)) {
        alarm_->async_wait([this](asio::error_code /*cancelled*/) { alarm_rung_.complete({}); });
    }
}

// Marks `watch` as one that ends the coming wait; whether its wait is to be started now (it is
// not under way, and has not seen something not taken yet).
bool Pump::want(Watch& watch) {
    watch.wanted_ = true;
    if (watch.armed_ || watch.fired_) {
        return false;
    }
    watch.armed_ = true;
    return true;
}

// Runs `wait` on a coroutine of its own as `watch`'s wait, cancelled through the watch's slot;
// `take` gets its value and says whether it saw something. What it throws is thrown again in the
// relay once the relay waits for it, and dropped when the pump had cancelled it.
template <typename T, typename Take>
void Pump::start(Watch& watch, asio::awaitable<T> wait, Take take) {
    asio::co_spawn(executor_, std::move(wait),
                   asio::bind_cancellation_slot(watch.slot(), [&watch, take = std::move(take)](
                                                                  std::exception_ptr thrown,
                                                                  auto... value) mutable {
                       const bool seen = thrown || take(std::move(value)...);
                       watch.thrown_ = std::move(thrown);
                       watch.complete(seen ? asio::error_code() : asio::error::operation_aborted);
                   }));
}

// Suspends the relay until a watch wanted for this wait has seen something: at once when one has
// since it was taken last. Resumed by every watch that completes, it waits on until then.
asio::awaitable<void> Pump::until_a_wanted_watch_fires() {
    const auto wanted_fired = [this] {
        return std::ranges::any_of(
            watches_, [](const Watch* watch) { return watch->wanted_ && watch->fired_; });
    };
    while (!wanted_fired()) {
        co_await until_a_watch_completes();
    }
    for (Watch* watch : watches_) {
        watch->wanted_ = false;
        fired(*watch);
    }
}

// Whether `watch` has seen something since it was taken last; what its wait threw is thrown
// here, in the relay.
bool Pump::fired(Watch& watch) {
    if (watch.thrown_) {
        std::rethrow_exception(std::exchange(watch.thrown_, nullptr));
    }
    return watch.fired_;
}

// Cancels `watch`'s wait if it is under way, and waits until it has completed; what it saw is
// dropped.
asio::awaitable<void> Pump::let_go(Watch& watch) {
    if (watch.armed_) {
        watch.cancel_.emit(asio::cancellation_type::terminal);
    }
    while (watch.armed_) {
        co_await until_a_watch_completes();
    }
    watch.fired_ = false;
    watch.thrown_ = nullptr;
}

// Suspends the relay until a watch completes, or the relay is cancelled.
asio::awaitable<void> Pump::until_a_watch_completes() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
            waiter_.hold(std::move(handler));
            if (slot.is_connected()) {
                // Resumed from the loop, not from inside the signal's own call.
                slot.assign([this](asio::cancellation_type /*type*/) {
                    asio::post(executor_, [this] {
                        if (waiter_.held()) {
                            waiter_.complete();
                        }
                    });
                });
            }
        },
        asio::use_awaitable);
}

// Once the relay has ended: every watch still armed is cancelled and has completed before the
// pump may go, since each completes into the pump.
asio::awaitable<void> Pump::stand_down() {
    for (Watch* watch : watches_) {
        if (watch->armed_) {
            if (watch == &alarm_rung_) {
                alarm_->cancel();
            } else {
                watch->cancel_.emit(asio::cancellation_type::terminal);
            }
        }
    }
    while (std::ranges::any_of(watches_, [](const Watch* watch) { return watch->armed_; })) {
        co_await until_a_watch_completes();
    }
}

void Pump::Watch::complete(asio::error_code error) {
    armed_ = false;
    fired_ = fired_ || error != asio::error::operation_aborted;
    if (waiter_.held()) {
        waiter_.complete();
    }
}

// Sends one frame while watching what else may end the session: the host's end, the line's
// end, the keep-alive deadline, a stop request. Gives the session's end when one came first,
// or the send's failure; std::nullopt once sent. When the host is gone or given up the frame is
// abandoned with the connection; when the line ended or the relay was stopped it is paused,
// whole, for the close that follows to finish.
asio::awaitable<std::optional<Result<void>>> Pump::send_watched(
    asio::awaitable<Result<void>> send) {
    keep_alive_.sending(host_.sending());
    frame_sent_.armed_ = true;
    start(frame_sent_, std::move(send), [this](Result<void> sent) {
        sent_ = std::move(sent);
        return true;
    });
    // A send mostly completes at once, its completion already queued: the relay yields to it
    // first, and watches nothing when it has.
    co_await asio::post(executor_, asio::use_awaitable);
    std::optional<Result<void>> ended;
    while (!fired(frame_sent_)) {
        ended = end_while_sending();
        if (ended) {
            break;
        }
        // No message is taken while a frame is under way: one that has arrived holds the host
        // back until the frame is sent.
        const HostWatch watch = host_watch(host_.ready(), false);
        keep_alive_.holding_back(watch == HostWatch::end_only, Clock::now());
        frame_sent_.wanted_ = true;
        if (watch == HostWatch::end_only) {
            want_host_end();
        } else {
            want_arrivals();
        }
        want_hang_up();
        want_alarm();
        co_await until_a_wanted_watch_fires();
        alarm_rung_.fired_ = false;
        if (watch == HostWatch::end_only) {
            co_await let_go(host_end_);
        } else if (!frame_sent_.fired_ && std::exchange(host_arrivals_.fired_, false)) {
            // The host's pings and end are seen while the frame waits; its replies wait for it.
            co_await host_.poll();
        }
    }
    if (fired(frame_sent_)) {
        frame_sent_.fired_ = false;
    } else {
        // The session ends first: the send pauses, or fails with the abandoned connection.
        co_await let_go(frame_sent_);
    }
    std::optional<Result<void>> sent = std::exchange(sent_, std::nullopt);
    keep_alive_.sending(false);
    if (end_) {
        // The keep-alive gave the host up, or the relay was stopped: that, not the send's
        // outcome.
        std::optional<Result<void>> end = std::move(end_);
        end_.reset();
        co_return end;
    }
    if (ended) {
        co_return ended;
    }
    if (!*sent) {
        co_return std::move(*sent);
    }
    // A ping that fell due while the frame waited goes out now.
    if (keep_alive_.due(Clock::now()) == KeepAlive::Due::ping) {
        ask_for_ping();
    }
    co_return std::nullopt;
}

// What ends the session while a frame waits, if it has come: the keep-alive's or the stop's end,
// the host's end (abandoning the send), or the line's.
std::optional<Result<void>> Pump::end_while_sending() {
    note_host_activity();
    if (end_) {
        return end_;  // send_watched takes it
    }
    if (host_.end_arrived()) {
        host_.abandon();
        return end_of_host();
    }
    if (fired(line_hang_up_)) {
        line_hang_up_.fired_ = false;
        // The device has said its last: this frame is all that is left of it.
        return line_failed(std::move(*line_end_));
    }
    return std::nullopt;
}

void HeldHandler::complete() {
    const auto complete = std::exchange(complete_, nullptr);
    complete(storage_.data());
}

// A wait still under way when its owner goes (its io_context is going too) never completes: the
// handler it held is let go here.
HeldHandler::~HeldHandler() {
    if (std::exchange(complete_, nullptr) != nullptr) {
        destroy_(storage_.data());
    }
}

LineOnSerialLink::LineOnSerialLink(SerialLink& link, HoldRing* held) : link_(link), held_(held) {}

std::optional<Result<std::size_t>> LineOnSerialLink::try_read(std::span<std::uint8_t> buffer) {
    if (holding()) {
        return Result<std::size_t>(held_->take(buffer));
    }
    return link_.try_read(buffer);
}
std::optional<Result<std::size_t>> LineOnSerialLink::try_write(
    std::span<const std::uint8_t> bytes) {
    return link_.try_write(bytes);
}
void LineOnSerialLink::start_wait(Pump::LineWait which, Pump::Watch& watch) {
    if (which == Pump::LineWait::readable && holding()) {
        // Completed from the loop, as a wait is, not from inside the pump's own call; a
        // cancellation cannot overtake it, and the pump waits for it all the same.
        asio::post(link_.executor(), [&watch] { watch.complete({}); });
        return;
    }
    auto done = asio::bind_cancellation_slot(
        watch.slot(), [&watch](asio::error_code error) { watch.complete(error); });
    if (which == Pump::LineWait::readable) {
        link_.readable()(std::move(done));
    } else {
        link_.writable()(std::move(done));
    }
}

asio::awaitable<Result<bool>> LineOnSerialLink::wait_hang_up() {
    return link_.wait_hang_up();
}

HostOnConnection::HostOnConnection(ws::Connection& connection) : connection_(connection) {}

Result<bool> HostOnConnection::start_binary_in_place(std::span<std::uint8_t> frame_with_headroom) {
    return connection_.start_binary_in_place(frame_with_headroom);
}
asio::awaitable<Result<void>> HostOnConnection::finish_send() {
    return connection_.finish_send();
}
asio::awaitable<Result<void>> HostOnConnection::ping() {
    return connection_.ping();
}
bool HostOnConnection::sending() const {
    return connection_.sending();
}
std::optional<std::uint64_t> HostOnConnection::bytes_acknowledged() {
    return connection_.bytes_acknowledged();
}
void HostOnConnection::abandon() {
    connection_.abandon();
}
asio::awaitable<void> HostOnConnection::poll() {
    return connection_.poll();
}
asio::awaitable<void> HostOnConnection::wait_peer_end() {
    return connection_.wait_peer_end();
}
void HostOnConnection::start_arrival_wait(Pump::Watch& watch) {
    connection_.arrival()(asio::bind_cancellation_slot(
        watch.slot(), [&watch](asio::error_code error) { watch.complete(error); }));
}
bool HostOnConnection::ready() const {
    return connection_.ready();
}
std::size_t HostOnConnection::ready_size() const {
    return connection_.ready_size();
}
bool HostOnConnection::end_arrived() const {
    return connection_.end_arrived();
}
Result<std::optional<ws::Message>> HostOnConnection::take() {
    return connection_.take();
}
std::uint64_t HostOnConnection::bytes_received() const {
    return connection_.bytes_received();
}

}  // namespace korvex::session
