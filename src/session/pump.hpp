#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "session/failure_stage.hpp"
#include "session/hold_ring.hpp"
#include "session/host_messages.hpp"
#include "session/keep_alive.hpp"
#include "session/relay_rules.hpp"
#include "session/serial_frame.hpp"
#include "session/serial_link.hpp"
#include "session/session_end.hpp"
#include "session/stop_request.hpp"
#include "ws/connection.hpp"
#include "ws/message.hpp"

namespace korvex::session {

// The handler of one suspended wait, held without allocating until the wait completes it. The
// handlers it holds are small; one that is not fails to build.
class HeldHandler {
  public:
    HeldHandler() = default;
    HeldHandler(const HeldHandler&) = delete;
    HeldHandler& operator=(const HeldHandler&) = delete;
    ~HeldHandler();

    template <typename Handler>
    void hold(Handler handler) {
        static_assert(sizeof(Handler) <= kSize && alignof(Handler) <= alignof(std::max_align_t));
        new (storage_.data()) Handler(std::move(handler));
        complete_ = [](std::byte* storage) {
            Handler& held = *std::launder(reinterpret_cast<Handler*>(storage));
            Handler handler = std::move(held);
            held.~Handler();  // NOLINT(bugprone-use-after-move): a moved-from object still ends
            std::move(handler)();
        };
        // Moved out first: destroying it may end the coroutine frame this lives in.
        destroy_ = [](std::byte* storage) {
            Handler& held = *std::launder(reinterpret_cast<Handler*>(storage));
            [[maybe_unused]] const Handler handler = std::move(held);
            held.~Handler();  // NOLINT(bugprone-use-after-move): a moved-from object still ends
        };
    }
    bool held() const { return complete_ != nullptr; }
    // Precondition: held(). Calls the handler once, and holds nothing after.
    void complete();

  private:
    static constexpr std::size_t kSize = 64;

    alignas(std::max_align_t) std::array<std::byte, kSize> storage_{};
    void (*complete_)(std::byte*) = nullptr;
    void (*destroy_)(std::byte*) = nullptr;
};

// Relays between the serial line and the host until the host ends the session or something
// fails, and hands the host's text messages to a HostMessageHandler.
//
// One event at a time, on one task: a serial read is sent on as one frame, and written out,
// before the line is read again. While host bytes wait for a line that takes no more, the pump
// goes on reading the line and sending its frames, and reads the host too: later messages wait,
// copied, in a bounded queue, so that the host's pings, close, end and failure are still seen;
// past that bound the host is no longer read (TCP holds it back) and only its end is watched
// for. While a frame waits for a host that takes nothing, the pump watches the host's end, the
// line's hang-up and the keep-alive deadline, and ends the session when one comes. The
// decisions are the pure rules of RelayRules and KeepAlive; this carries them out.
//
// It uses the two sides through Line and Host, which LineOnSerialLink and HostOnConnection
// give for the serial link and the host connection; the tests put fakes in their place.
class Pump {
  public:
    enum class LineWait { readable, writable };

    // One of the pump's waits: the line's bytes, the line's room, its hang-up, the host's
    // arrivals, the host's end while it is held back, the keep-alive's alarm, or a frame to the
    // host that could not go out at once. It stays armed across the pump's turns until it
    // completes (the host's end alone is let go once its wait is over): a turn that did not wait
    // neither arms nor cancels anything, so that at serial rates a turn re-arms the one wait that
    // completed and cancels none. What it saw is kept until a wait of the pump's takes it. Each
    // completion resumes what `waiter` holds, if it holds anything.
    class Watch {
      public:
        explicit Watch(HeldHandler& waiter) : waiter_(waiter) {}
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Where the pump cancels the wait when the relay no longer needs it.
        asio::cancellation_slot slot() { return cancel_.slot(); }
        // Called once by the wait, when it has completed or was cancelled.
        void complete(asio::error_code error);

      private:
        friend class Pump;

        HeldHandler& waiter_;
        asio::cancellation_signal cancel_;
        bool armed_ = false;
        bool fired_ = false;
        // The wait under way now ends the relay's wait when it completes.
        bool wanted_ = false;
        // What a wait the pump runs as a coroutine of its own threw, thrown again in the relay.
        std::exception_ptr thrown_;
    };

    // What the pump uses of the serial line, as SerialLink offers it.
    class Line {
      public:
        virtual std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer) = 0;
        virtual std::optional<Result<std::size_t>> try_write(
            std::span<const std::uint8_t> bytes) = 0;
        // Starts a wait for the line to become readable or writable that takes nothing, and
        // completes `watch` once it has or the watch's slot cancelled it.
        virtual void start_wait(LineWait readiness, Watch& watch) = 0;
        // Completes with true once the device has hung up or failed, with false when cancelled,
        // or with the error that keeps it from watching. Takes nothing.
        virtual asio::awaitable<Result<bool>> wait_hang_up() = 0;

      protected:
        ~Line() = default;
    };

    // What the pump uses of the host connection, as ws::Connection offers it.
    class Host {
      public:
        virtual Result<bool> start_binary_in_place(std::span<std::uint8_t> frame_with_headroom) = 0;
        virtual asio::awaitable<Result<void>> finish_send() = 0;
        virtual asio::awaitable<Result<void>> ping() = 0;
        virtual bool sending() const = 0;
        virtual std::optional<std::uint64_t> bytes_acknowledged() = 0;
        virtual void abandon() = 0;
        virtual asio::awaitable<void> poll() = 0;
        // Completes once the host's end has arrived (end_arrived()), without reading it, or when
        // cancelled.
        virtual asio::awaitable<void> wait_peer_end() = 0;
        // ws::Connection::arrival(), completing `watch` once it completes or the watch's slot
        // cancelled it.
        virtual void start_arrival_wait(Watch& watch) = 0;
        virtual bool ready() const = 0;
        virtual std::size_t ready_size() const = 0;
        virtual bool end_arrived() const = 0;
        virtual Result<std::optional<ws::Message>> take() = 0;
        virtual std::uint64_t bytes_received() const = 0;

      protected:
        ~Host() = default;
    };

    // A ping interval of zero sends no pings and gives no host up for silence.
    Pump(Line& line, Host& host, SerialFrameBuffer& frames, HostMessageHandler& host_messages,
         PingInterval ping_interval, StopRequest& stop);

    // How the relay ended: the host closed or its stream ended; the process asked it to stop;
    // or it failed, at the serial line or at the host's connection. A frame under way when the
    // line ends or the relay is stopped is left to the connection, paused and whole, for the
    // close that follows to finish; only a host given up, or gone, loses it.
    asio::awaitable<SessionEnd> run();

  private:
    using Clock = std::chrono::steady_clock;

    // Copies of host bytes (held and queued) larger than this are given back once the line has
    // taken them all.
    static constexpr std::size_t kKeptHeldCapacity = 64 * 1024;

    asio::awaitable<Result<void>> relay_catching(std::exception_ptr& thrown);
    asio::awaitable<Result<void>> relay();
    RelayFacts relay_facts() const;
    bool writing() const { return !unwritten_.empty(); }
    Result<void> end_of_host();
    void note_host_activity();
    void note_host_taking(Clock::time_point now);
    void stop_relay();
    asio::awaitable<Result<RelayRules::LineRead>> serve_serial();
    Result<void> take_host_message();
    std::unexpected<Error> line_failed(Error error);
    Result<void> write_to_line();
    void hold_unwritten();
    asio::awaitable<Result<void>> keep_alive();
    void ask_for_ping();
    asio::awaitable<RelayRules::Seen> wait_for_work(const RelayRules::WaitPlan& plan);
    void want_line(Watch& watch, LineWait readiness);
    void want_arrivals();
    void want_host_end();
    void want_hang_up();
    void want_alarm();
    bool want(Watch& watch);
    template <typename T, typename Take>
    void start(Watch& watch, asio::awaitable<T> wait, Take take);
    asio::awaitable<void> until_a_wanted_watch_fires();
    bool fired(Watch& watch);
    asio::awaitable<void> let_go(Watch& watch);
    asio::awaitable<void> until_a_watch_completes();
    asio::awaitable<void> stand_down();
    asio::awaitable<std::optional<Result<void>>> send_watched(asio::awaitable<Result<void>> send);
    std::optional<Result<void>> end_while_sending();

    Line& line_;
    Host& host_;
    SerialFrameBuffer& frames_;
    HostMessageHandler& host_messages_;
    StopRequest& stop_;
    RelayRules rules_;
    // The relay while it waits for a watch, and the relay's watches.
    HeldHandler waiter_;
    Watch line_bytes_{waiter_};
    Watch line_room_{waiter_};
    Watch line_hang_up_{waiter_};
    Watch host_arrivals_{waiter_};
    Watch host_end_{waiter_};
    Watch alarm_rung_{waiter_};
    Watch frame_sent_{waiter_};
    const std::array<Watch*, 7> watches_{&line_bytes_,    &line_room_, &line_hang_up_,
                                         &host_arrivals_, &host_end_,  &alarm_rung_,
                                         &frame_sent_};
    asio::any_io_executor executor_;
    // Host bytes not yet on the line: a view into the message taken last, or into held_.
    std::span<const std::uint8_t> unwritten_;
    std::vector<std::uint8_t> held_;
    // The bytes of later host messages, copied, waiting behind unwritten_; bounded by
    // kQueuedBehindLimit.
    std::vector<std::uint8_t> queued_;
    // Liveness: the rule, its timer, and what it was last told.
    KeepAlive keep_alive_;
    std::optional<asio::steady_timer> keep_alive_timer_;
    // Never expires by itself: cancelled by the keep-alive or a stop request to wake the relay.
    std::optional<asio::steady_timer> alarm_;
    std::uint64_t heard_bytes_ = 0;
    std::uint64_t acknowledged_bytes_ = 0;
    // How the session ends, once that is decided while waiting; why the line went; and how the
    // frame frame_sent_ watched went.
    std::optional<Result<void>> end_;
    std::optional<Error> line_end_;
    std::optional<Result<void>> sent_;
    // Every failure that is not the line's is the host's.
    FailureStage failed_stage_ = FailureStage::host;
};

// The serial link as the pump's line. With the hold on, what the ring held while the host was
// away comes first: reads take the ring's bytes before the device's, and the line is readable at
// once while the ring holds any, so that nothing is reordered and the relay frames them as usual.
class LineOnSerialLink final : public Pump::Line {
  public:
    // `held` is the hold's ring, nullptr without the hold.
    LineOnSerialLink(SerialLink& link, HoldRing* held);

    std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer) override;
    std::optional<Result<std::size_t>> try_write(std::span<const std::uint8_t> bytes) override;
    void start_wait(Pump::LineWait readiness, Pump::Watch& watch) override;
    asio::awaitable<Result<bool>> wait_hang_up() override;

  private:
    bool holding() const { return held_ != nullptr && !held_->empty(); }

    SerialLink& link_;
    HoldRing* held_;
};

// The host connection as the pump's host.
class HostOnConnection final : public Pump::Host {
  public:
    explicit HostOnConnection(ws::Connection& connection);

    Result<bool> start_binary_in_place(std::span<std::uint8_t> frame_with_headroom) override;
    asio::awaitable<Result<void>> finish_send() override;
    asio::awaitable<Result<void>> ping() override;
    bool sending() const override;
    std::optional<std::uint64_t> bytes_acknowledged() override;
    void abandon() override;
    asio::awaitable<void> poll() override;
    asio::awaitable<void> wait_peer_end() override;
    void start_arrival_wait(Pump::Watch& watch) override;
    bool ready() const override;
    std::size_t ready_size() const override;
    bool end_arrived() const override;
    Result<std::optional<ws::Message>> take() override;
    std::uint64_t bytes_received() const override;

  private:
    ws::Connection& connection_;
};

}  // namespace korvex::session
