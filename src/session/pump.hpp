#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/failure_stage.hpp"
#include "session/host_messages.hpp"
#include "session/serial_frame.hpp"
#include "ws/message.hpp"

namespace korvex::session {

// Relays between the serial line and the host until the host ends the session or something
// fails. Written against what it uses of the two sides, as SerialLink, ws::Sender and
// ws::Receiver offer it, and hands the host's text messages to a HostMessageHandler:
//   Line:     try_read, wait_readable, try_write, wait_writable
//   Sender:   send_binary_in_place
//   Receiver: poll, wait_ready, ready, ending, take
//
// One event at a time, on one task: a serial read is sent on as one frame, and written out,
// before the line is read again. A host message is taken only once the one before it is wholly
// on the line; while the line takes no more of it, the pump goes on reading the line and sending
// its frames, answering pings and watching for the host's end, so that a device that echoes what
// it is sent never deadlocks with a large host message, and the host is held back by TCP rather
// than by memory.
template <typename Line, typename Sender, typename Receiver>
class Pump {
  public:
    Pump(Line& line, Sender& sender, Receiver& receiver, SerialFrameBuffer& frames,
         HostMessageHandler& host_messages)
        : line_(line),
          sender_(sender),
          receiver_(receiver),
          frames_(frames),
          host_messages_(host_messages) {}

    // Ends with success when the host closes or its stream ends; a failure came from the line
    // or the host, as failed_stage() then tells.
    asio::awaitable<Result<void>> run() {
        for (;;) {
            // After the host's close nothing may be sent, not even the frame of a serial read
            // that is already waiting: an end that has arrived comes before anything else.
            if (receiver_.ending()) {
                // A close or the end of the stream ends the session with success, a failure
                // with itself.
                Result<std::optional<ws::Message>> end = receiver_.take();
                if (!end) {
                    co_return std::unexpected(std::move(end.error()));
                }
                co_return Result<void>{};
            }
            // A stalled write is tried again once the line may take bytes: it said so, or a
            // serial frame went out meanwhile. A try before that costs a failed write.
            if (writing() && line_may_take_) {
                if (Result<void> written = write_to_line(); !written) {
                    co_return line_failed(std::move(written.error()));
                }
            }
            // When both sources have something, a coin decides which is served first, so that
            // neither can starve the other.
            const bool serial_first = coin_() % 2 == 0;
            Result<Served> served = Served::nothing_waiting;
            for (int look = 0; look < 2 && served == Served::nothing_waiting; ++look) {
                if ((look == 0) == serial_first) {
                    served = co_await serve_serial();
                } else {
                    served = co_await serve_host();
                }
            }
            if (!served) {
                co_return std::unexpected(std::move(served.error()));
            }
            if (*served == Served::nothing_waiting) {
                const Woken woken = co_await wait_for_work();
                line_may_have_bytes_ = woken == Woken::line_readable;
                line_may_take_ = woken == Woken::line_writable;
            }
        }
    }

    // Where the failure run() returned came from: the serial line, or the host's connection.
    FailureStage failed_stage() const { return failed_stage_; }

  private:
    // What one look at a source came to.
    enum class Served { nothing_waiting, handled };
    // Which wait ended a wait for work.
    enum class Woken { line_readable, line_writable, host };

    // A held copy of host bytes that is larger than this is given back once written.
    static constexpr std::size_t kKeptHeldCapacity = 64 * 1024;

    bool writing() const { return !unwritten_.empty(); }

    // One serial read, if bytes are waiting, sent on as one frame and written out before the
    // next read.
    asio::awaitable<Result<Served>> serve_serial() {
        // While host bytes wait for the line, the line is read only while it may have bytes: a
        // read after it had none mostly fails, and bytes that come meanwhile end the next wait
        // at once.
        if (writing() && !line_may_have_bytes_) {
            co_return Served::nothing_waiting;
        }
        std::optional<Result<std::size_t>> read = line_.try_read(frames_.read_space());
        line_may_have_bytes_ = read.has_value();
        if (!read) {
            co_return Served::nothing_waiting;
        }
        if (!*read) {
            co_return line_failed(std::move(read->error()));
        }
        if (**read == 0) {
            co_return line_failed(Error::plain("serial port closed (EOF)"));
        }
        if (auto sent = co_await sender_.send_binary_in_place(frames_.frame_with_headroom(**read));
            !sent) {
            co_return std::unexpected(std::move(sent.error()));
        }
        // Sending took a while: a device that talks while it is written to must not keep the
        // host's bytes from the line.
        line_may_take_ = true;
        co_return Served::handled;
    }

    // One host message, if one has arrived. While host bytes wait for the line, only what
    // needs no line (pings, the host's end, a failure) is dealt with; the next message stays
    // where it is.
    asio::awaitable<Result<Served>> serve_host() {
        // Reading what the socket holds, not only what is buffered, is what lets a host message
        // through while the serial line never falls silent.
        if (!(writing() && receiver_.ready())) {
            co_await receiver_.poll();
        }
        if (receiver_.ending()) {
            co_return Served::handled;  // taken at the top of the loop
        }
        if (writing() || !receiver_.ready()) {
            co_return Served::nothing_waiting;
        }
        Result<std::optional<ws::Message>> taken = receiver_.take();
        const ws::Message& message = **taken;  // neither a failure nor the end: not ending()
        switch (message.kind) {
            case ws::MessageKind::text:
                host_messages_.handle(std::string_view(
                    reinterpret_cast<const char*>(message.payload.data()), message.payload.size()));
                break;
            case ws::MessageKind::binary:
                // The host's first byte is its lane byte, dropped unread; an empty message has
                // none.
                if (message.payload.size() > 1) {
                    unwritten_ = message.payload.subspan(1);
                    if (Result<void> written = write_to_line(); !written) {
                        co_return line_failed(std::move(written.error()));
                    }
                }
                break;
            case ws::MessageKind::close:
            case ws::MessageKind::ping:
            case ws::MessageKind::pong:
                // A close is ending(); the receiver answers pings by itself.
                break;
        }
        co_return Served::handled;
    }

    std::unexpected<Error> line_failed(Error error) {
        failed_stage_ = FailureStage::serial;
        return std::unexpected(std::move(error));
    }

    // Writes host bytes until all are on the line or the line takes no more for now.
    Result<void> write_to_line() {
        while (!unwritten_.empty()) {
            std::optional<Result<std::size_t>> written = line_.try_write(unwritten_);
            if (!written) {
                line_may_take_ = false;
                hold_unwritten();
                return {};
            }
            if (!*written) {
                return std::unexpected(std::move(written->error()));
            }
            unwritten_ = unwritten_.subspan(**written);
        }
        held_.clear();
        if (held_.capacity() > kKeptHeldCapacity) {
            held_ = {};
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

    // Both waits only watch for readiness and take nothing, so the ones that lose the race are
    // abandoned without losing a byte.
    asio::awaitable<Woken> wait_for_work() {
        using asio::experimental::awaitable_operators::operator||;
        if (!writing()) {
            const auto woken = co_await (line_.wait_readable() || receiver_.wait_ready());
            co_return woken.index() == 0 ? Woken::line_readable : Woken::host;
        }
        if (!receiver_.ready()) {
            const auto woken =
                co_await (line_.wait_readable() || line_.wait_writable() || receiver_.wait_ready());
            constexpr Woken kByIndex[] = {Woken::line_readable, Woken::line_writable, Woken::host};
            co_return kByIndex[woken.index()];
        }
        // The next host message has arrived: the host is not looked at again until the line has
        // taken this one.
        const auto woken = co_await (line_.wait_readable() || line_.wait_writable());
        co_return woken.index() == 0 ? Woken::line_readable : Woken::line_writable;
    }

    Line& line_;
    Sender& sender_;
    Receiver& receiver_;
    SerialFrameBuffer& frames_;
    HostMessageHandler& host_messages_;
    std::minstd_rand coin_{std::random_device{}()};
    // Host bytes not yet on the line: a view into the message taken last, or into held_.
    std::span<const std::uint8_t> unwritten_;
    std::vector<std::uint8_t> held_;
    // What the line may do now, as far as the pump can tell without a system call.
    bool line_may_have_bytes_ = true;
    bool line_may_take_ = true;
    // Every failure that is not the line's is the host's.
    FailureStage failed_stage_ = FailureStage::host;
};

}  // namespace korvex::session
