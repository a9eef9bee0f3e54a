#include "session/serial_link.hpp"

// The kernel's own terminal structures (termios2, BOTHER): they clash with glibc's <termios.h>,
// which must not be included here.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>

#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "net/await_tuple.hpp"

namespace korvex::session {
namespace {

static_assert(TIOCSRS485 == 0x542F);
static_assert(sizeof(serial_rs485) == kRs485BlockSize);

// During open a failing call is reported by the system's description alone, without the number.
std::unexpected<Error> described(int errnum) {
    return std::unexpected(Error::plain(os_description(errnum)));
}

// Exclusive use: TIOCEXCL refuses further opens (except by root), the lock refuses other agents.
Result<void> claim_exclusive_use(sys::Sys& sys, int fd) {
    if (auto exclusive = sys.ioctl(fd, TIOCEXCL, nullptr); !exclusive) {
        return described(exclusive.error());
    }
    if (auto locked = sys.flock(fd, LOCK_EX | LOCK_NB); !locked) {
        if (locked.error() == EWOULDBLOCK) {
            return std::unexpected(Error::plain("Unable to acquire exclusive lock on serial port"));
        }
        return described(locked.error());
    }
    return {};
}

// A raw line: no echo, no line editing, no translation of any byte, reads return whatever came;
// 8 bits without parity until set_line() frames it as asked.
Result<void> make_raw(sys::Sys& sys, int fd) {
    termios settings{};
    if (auto got = sys.ioctl(fd, TCGETS, &settings); !got) {
        return described(got.error());
    }
    settings.c_cflag |= CREAD | CLOCAL;
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~(CSIZE | PARENB);
    settings.c_cflag |= CS8;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (auto set = sys.ioctl(fd, TCSETS, &settings); !set) {
        return described(set.error());
    }

    // A driver may silently keep some of its own flags; a line that is not raw would corrupt bytes.
    termios applied{};
    if (auto got = sys.ioctl(fd, TCGETS, &applied); !got) {
        return described(got.error());
    }
    if (applied.c_iflag != settings.c_iflag || applied.c_oflag != settings.c_oflag ||
        applied.c_cflag != settings.c_cflag || applied.c_lflag != settings.c_lflag) {
        return std::unexpected(Error::plain("Settings did not apply correctly"));
    }
    return {};
}

// The rate, any rate, standard or not (BOTHER; the input rate follows the output rate), and the
// operator's framing and flow control; every other flag stays as the device had it. A driver may
// put settings of its own in place of ones it cannot do (a pseudo-terminal always has 8 data bits
// without parity, some USB adapters have no mark or space parity), and a line framed otherwise
// than the device's garbles every byte: the settings' bits are read back. Nothing else is
// compared: a UART may round the rate.
Result<void> set_line(sys::Sys& sys, int fd, std::uint32_t baud, const LineSettings& settings) {
    if (auto cleared = sys.fcntl(fd, F_SETFL, 0); !cleared) {
        return described(cleared.error());
    }
    termios2 line{};
    if (auto got = sys.ioctl(fd, TCGETS2, &line); !got) {
        return described(got.error());
    }
    const LineFlags flags = line_flags(settings);
    line.c_cflag = flags.control.applied_to(line.c_cflag & ~(CBAUD | CIBAUD)) | BOTHER;
    line.c_iflag = flags.input.applied_to(line.c_iflag);
    // The bytes XON/XOFF flow control stops and restarts with, whatever the device had there.
    line.c_cc[VSTART] = kXon;
    line.c_cc[VSTOP] = kXoff;
    line.c_ispeed = baud;
    line.c_ospeed = baud;
    if (auto set = sys.ioctl(fd, TCSETS2, &line); !set) {
        return described(set.error());
    }

    termios2 applied{};
    if (auto got = sys.ioctl(fd, TCGETS2, &applied); !got) {
        return described(got.error());
    }
    if (!flags.control.held_by(applied.c_cflag) || !flags.input.held_by(applied.c_iflag)) {
        return std::unexpected(Error::plain("Settings did not apply correctly"));
    }
    return {};
}

// Bytes that reached the device before its line was set went through the settings it had: a
// freshly plugged adapter's are cooked, which turns CR into LF, lets DEL and ^U erase what came
// before and ^C flush it. Relayed, they would be a corrupted run of the device's bytes, so they
// are dropped; the session relays what arrives from here on. TCFLSH takes its argument by value,
// passed where ioctl's pointer goes.
Result<void> discard_earlier_input(sys::Sys& sys, int fd) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (auto flushed = sys.ioctl(fd, TCFLSH, reinterpret_cast<void*>(std::uintptr_t{TCIFLUSH}));
        !flushed) {
        return described(flushed.error());
    }
    return {};
}

Result<void> make_non_blocking(sys::Sys& sys, int fd) {
    const sys::Outcome flags = sys.fcntl(fd, F_GETFL, 0);
    if (!flags) {
        return std::unexpected(Error::os(flags.error()));
    }
    if (auto set = sys.fcntl(fd, F_SETFL, static_cast<int>(*flags) | O_NONBLOCK); !set) {
        return std::unexpected(Error::os(set.error()));
    }
    return {};
}

// The steps after the open, in order; the first failure ends them.
Result<void> configure(sys::Sys& sys, int fd, std::uint32_t baud, const LineSettings& line) {
    if (auto claimed = claim_exclusive_use(sys, fd); !claimed) {
        return claimed;
    }
    if (auto raw = make_raw(sys, fd); !raw) {
        return raw;
    }
    if (auto set = set_line(sys, fd, baud, line); !set) {
        return set;
    }
    if (auto discarded = discard_earlier_input(sys, fd); !discarded) {
        return discarded;
    }
    return make_non_blocking(sys, fd);
}

// Both results are ignored: there is nothing left to do about a device that will not let go.
void give_up(sys::Sys& sys, int fd) {
    (void)sys.ioctl(fd, TIOCNXCL, nullptr);
    (void)sys.close(fd);
}

// One read or write that never waits, made again when a signal interrupted it: std::nullopt when
// the device has nothing to give or no room now, otherwise the count or the error.
template <typename Call>
std::optional<Result<std::size_t>> without_waiting(Call call) {
    for (;;) {
        const sys::Outcome outcome = call();
        if (outcome) {
            return Result<std::size_t>(static_cast<std::size_t>(*outcome));
        }
        if (outcome.error() == EINTR) {
            continue;
        }
        if (outcome.error() == EAGAIN) {
            return std::nullopt;
        }
        return Result<std::size_t>(std::unexpected(Error::os(outcome.error())));
    }
}

}  // namespace

std::array<std::uint8_t, kRs485BlockSize> rs485_request_block() {
    std::array<std::uint8_t, kRs485BlockSize> block{};
    const std::uint32_t flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    std::memcpy(block.data(), &flags, sizeof flags);
    return block;
}

Result<SerialLink> SerialLink::open(const asio::any_io_executor& executor, const std::string& path,
                                    std::uint32_t baud, const LineSettings& line, sys::Sys& sys) {
    // The kernel would read the path only up to the NUL, and open another device.
    if (path.find('\0') != std::string::npos) {
        return described(EINVAL);
    }
    // O_NOCTTY: the device never becomes the agent's controlling terminal.
    const sys::Outcome opened = sys.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!opened) {
        return described(opened.error());
    }
    const int fd = static_cast<int>(*opened);

    if (Result<void> configured = configure(sys, fd, baud, line); !configured) {
        give_up(sys, fd);
        return std::unexpected(std::move(configured.error()));
    }

    asio::posix::stream_descriptor descriptor(executor);
    asio::error_code registered;
    descriptor.assign(fd, registered);
    if (registered) {
        give_up(sys, fd);
        return std::unexpected(Error::os(registered.value()));
    }
    return SerialLink(sys, std::move(descriptor));
}

SerialLink::SerialLink(sys::Sys& sys, asio::posix::stream_descriptor descriptor)
    : sys_(&sys), descriptor_(std::move(descriptor)) {}

SerialLink& SerialLink::operator=(SerialLink&& other) noexcept {
    if (this != &other) {
        release();
        sys_ = other.sys_;
        descriptor_ = std::move(other.descriptor_);
        hang_up_ = std::move(other.hang_up_);
        room_ = std::move(other.room_);
    }
    return *this;
}

SerialLink::~SerialLink() {
    release();
}

void SerialLink::release() noexcept {
    hang_up_.reset();
    room_.close();
    if (!descriptor_.is_open()) {
        return;
    }
    // Deregistered from the executor first; the descriptor itself is closed through the seam.
    give_up(*sys_, descriptor_.release());
}

std::expected<void, int> SerialLink::enable_rs485() {
    std::array<std::uint8_t, kRs485BlockSize> block = rs485_request_block();
    const sys::Outcome enabled = sys_->ioctl(descriptor_.native_handle(), TIOCSRS485, block.data());
    if (!enabled) {
        return std::unexpected(enabled.error());
    }
    return {};
}

asio::awaitable<void> SerialLink::wait_readable() {
    co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
}

void SerialLink::cancel_waits() {
    asio::error_code ignored;
    descriptor_.cancel(ignored);
}

std::optional<Result<std::size_t>> SerialLink::try_read(std::span<std::uint8_t> buffer) {
    return without_waiting([&] { return sys_->read(descriptor_.native_handle(), buffer); });
}

asio::awaitable<Result<bool>> SerialLink::wait_hang_up() {
    if (!hang_up_) {
        Result<net::HangUpWatch> watch =
            net::HangUpWatch::open(descriptor_.get_executor(), descriptor_.native_handle(), false);
        if (!watch) {
            co_return std::unexpected(std::move(watch.error()));
        }
        hang_up_.emplace(std::move(*watch));
    }
    const bool hung_up = co_await hang_up_->wait();
    co_return hung_up;
}

SerialLink::RoomWait SerialLink::room_wait() {
    if (asio::posix::stream_descriptor* room =
            room_.get(descriptor_.get_executor(), descriptor_.native_handle())) {
        return {*room, asio::posix::descriptor_base::wait_read};
    }
    return {descriptor_, asio::posix::descriptor_base::wait_write};
}

std::optional<Result<std::size_t>> SerialLink::try_write(std::span<const std::uint8_t> bytes) {
    auto written = without_waiting([&] { return sys_->write(descriptor_.native_handle(), bytes); });
    if (written && *written && **written == 0) {
        return Result<std::size_t>(std::unexpected(Error::plain("write zero")));
    }
    return written;
}

}  // namespace korvex::session
