#pragma once

#include <sys/epoll.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/sys.hpp"
#include "net/hang_up_watch.hpp"
#include "net/lone_watch.hpp"
#include "session/line_settings.hpp"

namespace korvex::session {

inline constexpr std::size_t kRs485BlockSize = 32;

// The kernel's serial_rs485 request: SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, every other byte
// zero. The device's current RS-485 settings are deliberately not read first.
std::array<std::uint8_t, kRs485BlockSize> rs485_request_block();

// The serial device of one session: opened exclusively as a raw line at an arbitrary rate, framed
// and flow-controlled as the line settings say (8N1 without flow control unless the operator
// chose otherwise), non-blocking and registered with the executor. Move-only; releasing it gives up
// exclusive use (TIOCNXCL) and closes the device, which also drops the advisory lock.
//
// One session task uses it and never reads and writes at the same moment, so the reading and
// writing sides share the descriptor without a lock.
class SerialLink {
  public:
    static Result<SerialLink> open(const asio::any_io_executor& executor, const std::string& path,
                                   std::uint32_t baud, const LineSettings& line,
                                   sys::Sys& sys = sys::real());

    SerialLink(SerialLink&& other) noexcept = default;
    SerialLink& operator=(SerialLink&& other) noexcept;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;
    ~SerialLink();

    // Asks the kernel to drive the transceiver's direction with RTS: the errno of its refusal, if
    // it refuses (a device without RS-485 support: ENOTTY).
    std::expected<void, int> enable_rs485();

    // Where its waits complete.
    asio::any_io_executor executor() { return descriptor_.get_executor(); }

    // Completes once the device is readable (or the wait is cancelled). Never fails and takes no
    // byte, so abandoning it loses nothing.
    asio::awaitable<void> wait_readable();
    // Cancels the waits under way on the device itself (not those for its room or hang-up): each
    // completes at once, having taken nothing.
    void cancel_waits();
    // Waits for the device to be readable, or to take bytes again, as operations in asio's
    // deferred form (void(asio::error_code)) that take nothing: for a caller that keeps them
    // standing beside other waits without a coroutine for each.
    auto readable() {
        return descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::experimental::deferred);
    }
    auto writable() {
        const RoomWait room = room_wait();
        return room.descriptor.async_wait(room.wait, asio::experimental::deferred);
    }
    // One non-blocking read: nullopt when nothing is there, 0 at end of file.
    std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer);
    // Completes with true once the device has hung up or failed (an unplugged adapter, a closed
    // pty master), without reading it and whatever waits unread; with false when the wait is
    // cancelled; or with the error that keeps it from watching.
    asio::awaitable<Result<bool>> wait_hang_up();
    // One non-blocking write of as much as the device takes: nullopt when it takes nothing now,
    // otherwise the count (never 0: a device that accepts no byte fails with "write zero").
    std::optional<Result<std::size_t>> try_write(std::span<const std::uint8_t> bytes);

  private:
    SerialLink(sys::Sys& sys, asio::posix::stream_descriptor descriptor);
    void release() noexcept;
    // Where the line's room is waited for: readability of an epoll instance of its own that
    // holds the line's writability alone (net::watch_alone), made at the first wait. A wait for
    // writability on the descriptor itself would leave room to write in everything its
    // registration watches, and a line nearly always has room: every later wait for its bytes
    // would wake the loop once more for nothing. The descriptor itself when the instance cannot
    // be made.
    struct RoomWait {
        asio::posix::stream_descriptor& descriptor;
        asio::posix::descriptor_base::wait_type wait;
    };
    RoomWait room_wait();

    sys::Sys* sys_;
    asio::posix::stream_descriptor descriptor_;
    // Made at the first wait_hang_up().
    std::optional<net::HangUpWatch> hang_up_;
    net::LoneWatch room_{EPOLLOUT};
};

}  // namespace korvex::session
