#include "session/pump.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <string_view>
#include <utility>
#include <variant>

#include "ws/await_tuple.hpp"

namespace korvex::session {

using asio::experimental::make_parallel_group;

RelayRules::Wake Pump::wake_of(Woken woken) {
    switch (woken) {
        case Woken::line_readable:
            return RelayRules::Wake::line_readable;
        case Woken::line_writable:
            return RelayRules::Wake::line_writable;
        case Woken::host:
            return RelayRules::Wake::host;
        case Woken::line_gone:
        case Woken::alarm:
            break;
    }
    return RelayRules::Wake::alarm;
}

// Which of the raced waits ended the race.
template <typename... Wakes>
Pump::Woken Pump::which(const std::variant<Wakes...>& woken) {
    return std::visit([](Woken wake) { return wake; }, woken);
}

// Which of the waits raced as operations ended the race, from the order they completed in, and
// whether the host's had completed as well: a loser that had not is cancelled, and says so.
template <std::size_t Count>
Pump::WaitEnd Pump::end_of_race(const std::array<std::size_t, Count>& order,
                                const std::array<Woken, Count>& waits,
                                const asio::error_code& host_wait) {
    return {waits[order[0]], !host_wait};
}

// The line's readiness and the host's arrival as operations in asio's deferred form: the
// parallel group's handler waits in a RaceEntry, and the wait, started through the interface,
// completes it.
auto Pump::line_ready(LineWait readiness, RaceEntry& entry) {
    return asio::async_initiate<const asio::experimental::deferred_t, void(asio::error_code)>(
        [this, readiness, &entry](auto handler) {
            const asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
            entry.hold(std::move(handler));
            line_.start_wait(readiness, slot, entry);
        },
        asio::experimental::deferred);
}

auto Pump::host_arrival() {
    return asio::async_initiate<const asio::experimental::deferred_t, void(asio::error_code)>(
        [this](auto handler) {
            const asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
            host_arrival_.hold(std::move(handler));
            host_.start_arrival_wait(slot, host_arrival_);
        },
        asio::experimental::deferred);
}

Pump::Pump(Line& line, Host& host, SerialFrameBuffer& frames, HostMessageHandler& host_messages,
           std::chrono::seconds ping_interval)
    : line_(line),
      host_(host),
      frames_(frames),
      host_messages_(host_messages),
      rules_(std::random_device{}()),
      keep_alive_(ping_interval, Clock::now()) {}

asio::awaitable<Result<void>> Pump::run() {
    using asio::experimental::awaitable_operators::operator||;
    if (!keep_alive_.on()) {
        co_return co_await relay();
    }
    const auto executor = co_await asio::this_coro::executor;
    keep_alive_timer_.emplace(executor);
    alarm_.emplace(executor, Clock::time_point::max());
    // The keep-alive ends only when cancelled, once the relay has ended. A race waits for a
    // success, so what the relay throws is carried past it and thrown again here.
    std::exception_ptr thrown;
    auto ended = co_await (relay_catching(thrown) || keep_alive());
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    co_return std::move(std::get<0>(ended));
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
            case RelayRules::Step::send_ping:
                end_ = co_await send_watched(host_.ping());
                break;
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
                const WaitEnd ended = co_await wait_for_work(plan);
                rules_.woken(wake_of(ended.woken), ended.host_arrived, plan);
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

// Whether a frame is under way, and since when the host has taken nothing of it.
void Pump::note_sending(Clock::time_point now) {
    if (!host_.sending()) {
        keep_alive_.sending(std::nullopt);
        taking_since_.reset();
        return;
    }
    if (const std::uint64_t taken = host_.bytes_taken(); !taking_since_ || taken != taken_bytes_) {
        taken_bytes_ = taken;
        taking_since_ = now;
        keep_alive_.sending(now);
    }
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
        end_ = co_await send_watched(host_.finish_send());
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
    if (held_.capacity() > kKeptHeldCapacity) {
        held_ = {};
    }
    if (queued_.capacity() > kKeptHeldCapacity) {
        queued_ = {};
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

// The waits below only watch for readiness and take nothing, so the ones that lose a race
// are abandoned without losing a byte.
asio::awaitable<Pump::Woken> Pump::line_readable() {
    co_await line_.wait_readable();
    co_return Woken::line_readable;
}
asio::awaitable<Pump::Woken> Pump::line_writable() {
    co_await line_.wait_writable();
    co_return Woken::line_writable;
}
asio::awaitable<Pump::Woken> Pump::line_gone() {
    Result<void> hung_up = co_await line_.wait_hang_up();
    line_end_ = hung_up ? Error::plain("serial port closed (EOF)") : std::move(hung_up.error());
    co_return Woken::line_gone;
}
asio::awaitable<Pump::Woken> Pump::host_event(HostWatch watch) {
    if (watch == HostWatch::end_only) {
        co_await host_.wait_peer_end();
    } else {
        co_await host_.wait_ready();
    }
    co_return Woken::host;
}

// Runs beside the relay for the whole session, waking at the keep-alive rule's deadlines
// only, so that the relay's own waits arm no timer. A ping due is left to the relay (one that
// cannot be written behind a frame under way counts as sent and unanswered); a host given up
// ends the session, and the connection is abandoned so that a write it never takes stops
// too. Either way the alarm wakes the relay.
asio::awaitable<Result<void>> Pump::keep_alive() {
    for (;;) {
        // With nothing to judge (the host held back, nothing being sent), it looks again
        // after an interval; once the host is given up, not at all: the relay is on its way
        // out and cancels this wait.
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
        note_sending(now);
        const ws::KeepAlive::Due due = keep_alive_.due(now);
        if (due == ws::KeepAlive::Due::host_silent || due == ws::KeepAlive::Due::host_not_taking) {
            end_ = std::unexpected(keep_alive_.failure(due));
            host_.abandon();
            alarm_->cancel();
        } else if (due == ws::KeepAlive::Due::ping) {
            // From now on it counts as unanswered, written or not.
            keep_alive_.pinged(now);
            if (!host_.sending()) {
                rules_.ping_due();
                alarm_->cancel();
            }
        }
    }
}

// Completes when the keep-alive wakes the relay, or when cancelled. Takes nothing, and
// arms no timer: the alarm never expires by itself.
asio::awaitable<Pump::Woken> Pump::alarm() {
    [[maybe_unused]] auto [error] = co_await alarm_->async_wait(kAwaitTuple);
    co_return Woken::alarm;
}

asio::awaitable<Pump::WaitEnd> Pump::wait_for_work(const RelayRules::WaitPlan& plan) {
    using asio::experimental::awaitable_operators::operator||;
    const HostWatch watch = plan.host;
    // Each race awaited into a variable of its own: g++ 12 miscompiles the value of a
    // co_await inside a larger expression.
    if (watch == HostWatch::read) {
        const WaitEnd ended = co_await first_to_come();
        co_return ended;
    }
    // The host's end only: its arrivals are not read, whichever wait ends this.
    Woken woken = Woken::alarm;
    if (writing() && alarm_) {
        const auto raced =
            co_await (line_readable() || line_writable() || host_event(watch) || alarm());
        woken = which(raced);
    } else if (writing()) {
        const auto raced = co_await (line_readable() || line_writable() || host_event(watch));
        woken = which(raced);
    } else if (alarm_) {
        const auto raced = co_await (line_readable() || host_event(watch) || alarm());
        woken = which(raced);
    } else {
        const auto raced = co_await (line_readable() || host_event(watch));
        woken = which(raced);
    }
    co_return WaitEnd{woken, woken == Woken::host};
}

// The usual wait, once per frame at serial rates: the line, the host's arrivals and, when
// they apply, the line's room and the alarm, raced as plain operations with one completion,
// without a coroutine for each. The first to complete ends the race; the others are
// cancelled and have completed before it returns. None takes anything, so the losers lose
// nothing.
asio::awaitable<Pump::WaitEnd> Pump::first_to_come() {
    // Not a coroutine itself: each race is one of its own, so that a frame holds the operations
    // of one race only and stays small enough for asio to recycle it (a frame of more than
    // 1,020 bytes would be allocated anew at every wait).
    if (writing()) {
        return alarm_ ? race_line_room_host_alarm() : race_line_room_host();
    }
    return alarm_ ? race_line_host_alarm() : race_line_host();
}

asio::awaitable<Pump::WaitEnd> Pump::race_line_room_host_alarm() {
    const auto [order, line, room, host, alarm] =
        co_await make_parallel_group(line_ready(LineWait::readable, line_readable_),
                                     line_ready(LineWait::writable, line_writable_), host_arrival(),
                                     alarm_->async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return end_of_race(
        order, {Woken::line_readable, Woken::line_writable, Woken::host, Woken::alarm}, host);
}

asio::awaitable<Pump::WaitEnd> Pump::race_line_room_host() {
    const auto [order, line, room, host] =
        co_await make_parallel_group(line_ready(LineWait::readable, line_readable_),
                                     line_ready(LineWait::writable, line_writable_), host_arrival())
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return end_of_race(order, {Woken::line_readable, Woken::line_writable, Woken::host}, host);
}

asio::awaitable<Pump::WaitEnd> Pump::race_line_host_alarm() {
    const auto [order, line, host, alarm] =
        co_await make_parallel_group(line_ready(LineWait::readable, line_readable_), host_arrival(),
                                     alarm_->async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return end_of_race(order, {Woken::line_readable, Woken::host, Woken::alarm}, host);
}

asio::awaitable<Pump::WaitEnd> Pump::race_line_host() {
    const auto [order, line, host] =
        co_await make_parallel_group(line_ready(LineWait::readable, line_readable_), host_arrival())
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return end_of_race(order, {Woken::line_readable, Woken::host}, host);
}

// Sends one frame while watching what else may end the session: the host's end, the line's
// hang-up, the keep-alive deadline. Gives the session's end when one came first (the frame
// is then abandoned with the connection), or the send's failure; std::nullopt once sent.
asio::awaitable<std::optional<Result<void>>> Pump::send_watched(
    asio::awaitable<Result<void>> send) {
    using asio::experimental::awaitable_operators::operator||;
    auto outcome = co_await (std::move(send) || watch_while_sending());
    note_sending(Clock::now());
    if (end_) {
        // The keep-alive gave the host up: its reason, not the abandoned send's.
        std::optional<Result<void>> end = std::move(end_);
        end_.reset();
        co_return end;
    }
    if (outcome.index() == 1) {
        co_return std::move(std::get<1>(outcome));
    }
    Result<void>& sent = std::get<0>(outcome);
    if (!sent) {
        co_return std::move(sent);
    }
    co_return std::nullopt;
}

// Completes only with the session's end, having abandoned the send that waits.
asio::awaitable<Result<void>> Pump::watch_while_sending() {
    using asio::experimental::awaitable_operators::operator||;
    // A send mostly completes at once, its completion already queued: the watch yields to it
    // first, and arms nothing when it has.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        co_return Result<void>();  // the send won; this value is not looked at
    }
    for (;;) {
        note_host_activity();
        if (end_) {
            co_return *end_;  // the keep-alive's, already abandoned; send_watched takes it
        }
        if (host_.end_arrived()) {
            host_.abandon();
            co_return end_of_host();
        }
        // No message is taken while a frame is under way: one that has arrived holds the
        // host back until the frame is sent.
        const HostWatch watch = host_watch(host_.ready(), false);
        keep_alive_.holding_back(watch == HostWatch::end_only, Clock::now());
        Woken woken = Woken::alarm;
        if (alarm_) {
            const auto raced = co_await (host_event(watch) || line_gone() || alarm());
            woken = which(raced);
        } else {
            const auto raced = co_await (host_event(watch) || line_gone());
            woken = which(raced);
        }
        if (woken == Woken::line_gone) {
            host_.abandon();
            co_return line_failed(std::move(*line_end_));
        }
    }
}

void RaceEntry::complete(asio::error_code error) {
    const auto complete = std::exchange(complete_, nullptr);
    complete(storage_.data(), error);
}

// A wait still under way when the pump goes (its io_context is going too) never completes:
// the handler it held is let go here.
RaceEntry::~RaceEntry() {
    if (std::exchange(complete_, nullptr) != nullptr) {
        destroy_(storage_.data());
    }
}

LineOnSerialLink::LineOnSerialLink(SerialLink& link) : link_(link) {}

std::optional<Result<std::size_t>> LineOnSerialLink::try_read(std::span<std::uint8_t> buffer) {
    return link_.try_read(buffer);
}
std::optional<Result<std::size_t>> LineOnSerialLink::try_write(
    std::span<const std::uint8_t> bytes) {
    return link_.try_write(bytes);
}
asio::awaitable<void> LineOnSerialLink::wait_readable() {
    return link_.wait_readable();
}
asio::awaitable<void> LineOnSerialLink::wait_writable() {
    return link_.wait_writable();
}
asio::awaitable<Result<void>> LineOnSerialLink::wait_hang_up() {
    return link_.wait_hang_up();
}
void LineOnSerialLink::start_wait(Pump::LineWait which, asio::cancellation_slot cancel,
                                  RaceEntry& entry) {
    auto done = asio::bind_cancellation_slot(
        cancel, [&entry](asio::error_code error) { entry.complete(error); });
    if (which == Pump::LineWait::readable) {
        link_.readable()(std::move(done));
    } else {
        link_.writable()(std::move(done));
    }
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
std::uint64_t HostOnConnection::bytes_taken() const {
    return connection_.bytes_taken();
}
void HostOnConnection::abandon() {
    connection_.abandon();
}
asio::awaitable<void> HostOnConnection::poll() {
    return connection_.poll();
}
asio::awaitable<void> HostOnConnection::wait_ready() {
    return connection_.wait_ready();
}
asio::awaitable<void> HostOnConnection::wait_peer_end() {
    return connection_.wait_peer_end();
}
void HostOnConnection::start_arrival_wait(asio::cancellation_slot cancel, RaceEntry& entry) {
    connection_.arrival()(asio::bind_cancellation_slot(
        cancel, [&entry](asio::error_code error) { entry.complete(error); }));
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
