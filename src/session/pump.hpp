#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "session/failure_stage.hpp"
#include "session/host_messages.hpp"
#include "session/relay_rules.hpp"
#include "session/serial_frame.hpp"
#include "ws/keep_alive.hpp"
#include "ws/message.hpp"

namespace korvex::session {

// Relays between the serial line and the host until the host ends the session or something
// fails. Written against what it uses of the two sides, as SerialLink, ws::Sender and
// ws::Receiver offer it, and hands the host's text messages to a HostMessageHandler:
//   Line:     try_read, wait_readable, readable, try_write, wait_writable, writable, wait_hang_up
//   Sender:   start_binary_in_place, finish_send, ping, sending, bytes_taken, abandon
//   Receiver: poll, wait_ready, arrival, wait_peer_end, ready, ready_size, ending, take,
//             bytes_received
//
// One event at a time, on one task: a serial read is sent on as one frame, and written out,
// before the line is read again. While host bytes wait for a line that takes no more, the pump
// goes on reading the line and sending its frames, and reads the host too: later messages wait,
// copied, in a bounded queue, so that the host's pings, close, end and failure are still seen;
// past that bound the host is no longer read (TCP holds it back) and only its end is watched
// for. While a frame waits for a host that takes nothing, the pump watches the host's end, the
// line's hang-up and the keep-alive deadline, and ends the session when one comes. The
// decisions are the pure rules of relay_rules.hpp and ws::KeepAlive; this carries them out.
template <typename Line, typename Sender, typename Receiver>
class Pump {
  public:
    // A ping interval of zero sends no pings and gives no host up for silence.
    Pump(Line& line, Sender& sender, Receiver& receiver, SerialFrameBuffer& frames,
         HostMessageHandler& host_messages, std::chrono::seconds ping_interval)
        : line_(line),
          sender_(sender),
          receiver_(receiver),
          frames_(frames),
          host_messages_(host_messages),
          keep_alive_(ping_interval, Clock::now()) {}

    // Ends with success when the host closes or its stream ends; a failure came from the line
    // or the host, as failed_stage() then tells.
    asio::awaitable<Result<void>> run() {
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

    // Where the failure run() returned came from: the serial line, or the host's connection.
    FailureStage failed_stage() const { return failed_stage_; }

  private:
    using Clock = std::chrono::steady_clock;
    // Which wait ended a wait for work, or a watch while sending.
    enum class Woken { line_readable, line_writable, line_gone, host, alarm };

    // A held copy of host bytes that is larger than this is given back once written.
    static constexpr std::size_t kKeptHeldCapacity = 64 * 1024;

    asio::awaitable<Result<void>> relay_catching(std::exception_ptr& thrown) {
        try {
            co_return co_await relay();
        } catch (...) {
            thrown = std::current_exception();
        }
        co_return Result<void>();
    }

    asio::awaitable<Result<void>> relay() {
        for (;;) {
            note_host_activity();
            const RelayFacts facts = relay_facts();
            switch (rules_.next(facts)) {
                case RelayRules::Step::end_session:
                    co_return std::move(*end_);
                case RelayRules::Step::take_host_end:
                    co_return end_of_host();
                case RelayRules::Step::send_ping:
                    end_ = co_await send_watched(sender_.ping());
                    break;
                case RelayRules::Step::write_line:
                    if (Result<void> written = write_to_line(); !written) {
                        co_return line_failed(std::move(written.error()));
                    }
                    break;
                case RelayRules::Step::read_line: {
                    const Result<bool> served = co_await serve_serial();
                    if (!served) {
                        co_return std::unexpected(served.error());
                    }
                    rules_.line_read(*served);
                    break;
                }
                case RelayRules::Step::poll_host:
                    co_await receiver_.poll();
                    break;
                case RelayRules::Step::take_host_message:
                    if (Result<void> taken = take_host_message(); !taken) {
                        co_return std::unexpected(std::move(taken.error()));
                    }
                    break;
                case RelayRules::Step::wait: {
                    const RelayRules::WaitPlan plan = rules_.wait_plan(facts);
                    keep_alive_.holding_back(plan.host == HostWatch::end_only, Clock::now());
                    const Woken woken = co_await wait_for_work(plan);
                    rules_.woken(wake_of(woken), plan);
                    break;
                }
            }
        }
    }

    RelayFacts relay_facts() const {
        return {.end_decided = end_.has_value(),
                .host_ready = receiver_.ready(),
                .host_end_arrived = receiver_.end_arrived(),
                .host_ready_size = receiver_.ready_size(),
                .line_waits = writing(),
                .queued_behind = queued_.size()};
    }

    static RelayRules::Wake wake_of(Woken woken) {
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

    bool writing() const { return !unwritten_.empty(); }

    // The host's close, the end of its stream or the failure: success for the first two.
    Result<void> end_of_host() {
        Result<std::optional<ws::Message>> end = receiver_.take();
        if (!end) {
            return std::unexpected(std::move(end.error()));
        }
        return {};
    }

    // Anything that has arrived from the host since the last look counts as life.
    void note_host_activity() {
        if (const std::uint64_t received = receiver_.bytes_received(); received != heard_bytes_) {
            heard_bytes_ = received;
            keep_alive_.heard(Clock::now());
        }
    }

    // Whether a frame is under way, and since when the host has taken nothing of it.
    void note_sending(Clock::time_point now) {
        if (!sender_.sending()) {
            keep_alive_.sending(std::nullopt);
            taking_since_.reset();
            return;
        }
        if (const std::uint64_t taken = sender_.bytes_taken();
            !taking_since_ || taken != taken_bytes_) {
            taken_bytes_ = taken;
            taking_since_ = now;
            keep_alive_.sending(now);
        }
    }

    // One serial read, if bytes are waiting, sent on as one frame and written out before the
    // next read: true when it was, false when the line had nothing.
    asio::awaitable<Result<bool>> serve_serial() {
        std::optional<Result<std::size_t>> read = line_.try_read(frames_.read_space());
        if (!read) {
            co_return false;
        }
        if (!*read) {
            co_return line_failed(std::move(read->error()));
        }
        if (**read == 0) {
            co_return line_failed(Error::plain("serial port closed (EOF)"));
        }
        // Mostly the socket takes the frame at once; only a frame that has to wait is watched.
        const Result<bool> sent =
            sender_.start_binary_in_place(frames_.frame_with_headroom(**read));
        if (!sent) {
            co_return std::unexpected(sent.error());
        }
        if (!*sent) {
            end_ = co_await send_watched(sender_.finish_send());
        }
        co_return true;
    }

    // The host message that has arrived and may be taken. While host bytes wait for the line, a
    // binary message joins the queue behind them.
    Result<void> take_host_message() {
        Result<std::optional<ws::Message>> taken = receiver_.take();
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
                    queued_.insert(queued_.end(), message.payload.begin() + 1,
                                   message.payload.end());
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
                // A close is end_arrived(); the receiver answers pings by itself.
                break;
        }
        return {};
    }

    std::unexpected<Error> line_failed(Error error) {
        failed_stage_ = FailureStage::serial;
        return std::unexpected(std::move(error));
    }

    // Writes host bytes, the queued ones after the current, until all are on the line or the
    // line takes no more for now.
    Result<void> write_to_line() {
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
    void hold_unwritten() {
        if (!held_.empty()) {
            return;  // copied at an earlier stall of the same message
        }
        held_.assign(unwritten_.begin(), unwritten_.end());
        unwritten_ = held_;
    }

    // The waits below only watch for readiness and take nothing, so the ones that lose a race
    // are abandoned without losing a byte.
    asio::awaitable<Woken> line_readable() {
        co_await line_.wait_readable();
        co_return Woken::line_readable;
    }
    asio::awaitable<Woken> line_writable() {
        co_await line_.wait_writable();
        co_return Woken::line_writable;
    }
    asio::awaitable<Woken> line_gone() {
        Result<void> hung_up = co_await line_.wait_hang_up();
        line_end_ = hung_up ? Error::plain("serial port closed (EOF)") : std::move(hung_up.error());
        co_return Woken::line_gone;
    }
    asio::awaitable<Woken> host_event(HostWatch watch) {
        if (watch == HostWatch::end_only) {
            co_await receiver_.wait_peer_end();
        } else {
            co_await receiver_.wait_ready();
        }
        co_return Woken::host;
    }

    // Runs beside the relay for the whole session, waking at the keep-alive rule's deadlines
    // only, so that the relay's own waits arm no timer. A ping due is left to the relay (one that
    // cannot be written behind a frame under way counts as sent and unanswered); a host given up
    // ends the session, and the connection is abandoned so that a write it never takes stops
    // too. Either way the alarm wakes the relay.
    asio::awaitable<Result<void>> keep_alive() {
        for (;;) {
            // With nothing to judge (the host held back, nothing being sent), it looks again
            // after an interval; once the host is given up, not at all: the relay is on its way
            // out and cancels this wait.
            const std::optional<Clock::time_point> next = keep_alive_.next_deadline();
            keep_alive_timer_->expires_at(end_   ? Clock::time_point::max()
                                          : next ? *next
                                                 : Clock::now() + keep_alive_.interval());
            auto [cancelled] = co_await keep_alive_timer_->async_wait(
                asio::experimental::as_tuple(asio::use_awaitable));
            if (cancelled) {
                co_return Result<void>();  // the relay has ended
            }
            note_host_activity();
            const Clock::time_point now = Clock::now();
            note_sending(now);
            const ws::KeepAlive::Due due = keep_alive_.due(now);
            if (due == ws::KeepAlive::Due::host_silent ||
                due == ws::KeepAlive::Due::host_not_taking) {
                end_ = std::unexpected(keep_alive_.failure(due));
                sender_.abandon();
                alarm_->cancel();
            } else if (due == ws::KeepAlive::Due::ping) {
                // From now on it counts as unanswered, written or not.
                keep_alive_.pinged(now);
                if (!sender_.sending()) {
                    rules_.ping_due();
                    alarm_->cancel();
                }
            }
        }
    }

    // Completes when the keep-alive wakes the relay, or when cancelled. Takes nothing, and
    // arms no timer: the alarm never expires by itself.
    asio::awaitable<Woken> alarm() {
        [[maybe_unused]] auto [error] =
            co_await alarm_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return Woken::alarm;
    }

    // Which of the raced waits ended the race.
    template <typename... Wakes>
    static Woken which(const std::variant<Wakes...>& woken) {
        return std::visit([](Woken wake) { return wake; }, woken);
    }

    asio::awaitable<Woken> wait_for_work(const RelayRules::WaitPlan& plan) {
        using asio::experimental::awaitable_operators::operator||;
        const HostWatch watch = plan.host;
        // Each race awaited into a variable of its own: g++ 12 miscompiles the value of a
        // co_await inside a larger expression.
        if (watch == HostWatch::read) {
            const Woken woken = co_await first_to_come();
            co_return woken;
        }
        if (writing() && alarm_) {
            const auto woken =
                co_await (line_readable() || line_writable() || host_event(watch) || alarm());
            co_return which(woken);
        }
        if (writing()) {
            const auto woken = co_await (line_readable() || line_writable() || host_event(watch));
            co_return which(woken);
        }
        if (alarm_) {
            const auto woken = co_await (line_readable() || host_event(watch) || alarm());
            co_return which(woken);
        }
        const auto woken = co_await (line_readable() || host_event(watch));
        co_return which(woken);
    }

    // The usual wait, once per frame at serial rates: the line, the host's arrivals and, when
    // they apply, the line's room and the alarm, raced as plain operations with one completion,
    // without a coroutine for each. The first to complete ends the race; the others are
    // cancelled and have completed before it returns. None takes anything, so the losers lose
    // nothing.
    asio::awaitable<Woken> first_to_come() {
        using asio::experimental::deferred;
        using asio::experimental::make_parallel_group;
        using asio::experimental::wait_for_one;
        if (writing() && alarm_) {
            const auto ended =
                co_await make_parallel_group(line_.readable(), line_.writable(),
                                             receiver_.arrival(), alarm_->async_wait(deferred))
                    .async_wait(wait_for_one(), asio::use_awaitable);
            co_return first_of(std::get<0>(ended), {Woken::line_readable, Woken::line_writable,
                                                    Woken::host, Woken::alarm});
        }
        if (writing()) {
            const auto ended = co_await make_parallel_group(line_.readable(), line_.writable(),
                                                            receiver_.arrival())
                                   .async_wait(wait_for_one(), asio::use_awaitable);
            co_return first_of(std::get<0>(ended),
                               {Woken::line_readable, Woken::line_writable, Woken::host});
        }
        if (alarm_) {
            const auto ended = co_await make_parallel_group(line_.readable(), receiver_.arrival(),
                                                            alarm_->async_wait(deferred))
                                   .async_wait(wait_for_one(), asio::use_awaitable);
            co_return first_of(std::get<0>(ended),
                               {Woken::line_readable, Woken::host, Woken::alarm});
        }
        const auto ended = co_await make_parallel_group(line_.readable(), receiver_.arrival())
                               .async_wait(wait_for_one(), asio::use_awaitable);
        co_return first_of(std::get<0>(ended), {Woken::line_readable, Woken::host});
    }

    // Which of the waits raced as operations ended the race, from the order they completed in.
    template <std::size_t Count>
    static Woken first_of(const std::array<std::size_t, Count>& order,
                          const std::array<Woken, Count>& waits) {
        return waits[order[0]];
    }

    // Sends one frame while watching what else may end the session: the host's end, the line's
    // hang-up, the keep-alive deadline. Gives the session's end when one came first (the frame
    // is then abandoned with the connection), or the send's failure; std::nullopt once sent.
    asio::awaitable<std::optional<Result<void>>> send_watched(asio::awaitable<Result<void>> send) {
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
    asio::awaitable<Result<void>> watch_while_sending() {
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
            if (receiver_.end_arrived()) {
                sender_.abandon();
                co_return end_of_host();
            }
            // No message is taken while a frame is under way: one that has arrived holds the
            // host back until the frame is sent.
            const HostWatch watch = host_watch(receiver_.ready(), false);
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
                sender_.abandon();
                co_return line_failed(std::move(*line_end_));
            }
        }
    }

    Line& line_;
    Sender& sender_;
    Receiver& receiver_;
    SerialFrameBuffer& frames_;
    HostMessageHandler& host_messages_;
    RelayRules rules_{std::random_device{}()};
    // Host bytes not yet on the line: a view into the message taken last, or into held_.
    std::span<const std::uint8_t> unwritten_;
    std::vector<std::uint8_t> held_;
    // The bytes of later host messages, copied, waiting behind unwritten_; bounded by
    // kQueuedBehindLimit.
    std::vector<std::uint8_t> queued_;
    // Liveness: the rule, its timer, and what it was last told.
    ws::KeepAlive keep_alive_;
    std::optional<asio::steady_timer> keep_alive_timer_;
    // Cancelled by the keep-alive to wake the relay; made only when the keep-alive is on.
    std::optional<asio::steady_timer> alarm_;
    std::uint64_t heard_bytes_ = 0;
    std::uint64_t taken_bytes_ = 0;
    std::optional<Clock::time_point> taking_since_;
    // How the session ends, once that is decided while waiting; and why the line went.
    std::optional<Result<void>> end_;
    std::optional<Error> line_end_;
    // Every failure that is not the line's is the host's.
    FailureStage failed_stage_ = FailureStage::host;
};

}  // namespace korvex::session
