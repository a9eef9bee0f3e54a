#include "session/serial_link.hpp"

// The kernel's terminal structures, as the link itself uses them (not glibc's <termios.h>).
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdlib>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pseudo_terminal.hpp"

namespace korvex::session {
namespace {

using test_support::Pty;
using ::testing::ElementsAreArray;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string ioctl_name(unsigned long request) {
    switch (request) {
        case TIOCEXCL:
            return "ioctl TIOCEXCL";
        case TIOCNXCL:
            return "ioctl TIOCNXCL";
        case TCGETS:
            return "ioctl TCGETS";
        case TCSETS:
            return "ioctl TCSETS";
        case TCGETS2:
            return "ioctl TCGETS2";
        case TCSETS2:
            return "ioctl TCSETS2";
        case TCFLSH:
            return "ioctl TCFLSH";
        case TIOCSRS485:
            return "ioctl TIOCSRS485";
        default:
            return "ioctl " + std::to_string(request);
    }
}

std::string fcntl_name(int command) {
    return command == F_GETFL ? "fcntl F_GETFL"
                              : (command == F_SETFL ? "fcntl F_SETFL" : "fcntl other");
}

// Hands every call to the kernel unless the script answers it, and logs each call by name.
// A scripted answer replaces the call, except that a scripted count for a write lets the kernel
// take at most that many bytes (a short write that really happened).
class ScriptedSys final : public sys::Sys {
  public:
    struct Answer {
        std::string call;
        int occurrence;  // 1 for the first call of that name
        sys::Outcome outcome;
    };

    std::vector<Answer> script;
    std::vector<std::string> calls;
    int opened_fd = -1;
    int open_flags = 0;
    int flock_operation = 0;
    std::vector<int> status_flags_set;
    std::vector<int> closed_fds;
    std::optional<std::array<std::uint8_t, kRs485BlockSize>> rs485_block;
    // A driver that reports settings other than the ones it was given: the `occurrence`th answer
    // to `call` (ioctl TCGETS or ioctl TCGETS2) is edited before the link sees it.
    struct Misreport {
        std::string call;
        int occurrence;
        std::function<void(void* settings)> edit;
    };
    std::optional<Misreport> misreport;
    // The line settings last written with TCSETS2.
    termios2 line_set{};

    sys::Outcome open(const char* path, int flags) override {
        open_flags = flags;
        auto answer = scripted("open");
        if (!answer) {
            answer = sys::real().open(path, flags);
        }
        if (*answer) {
            opened_fd = static_cast<int>(**answer);
        }
        return *answer;
    }
    sys::Outcome stat(const char* path, struct stat& status) override {
        return sys::real().stat(path, status);
    }
    sys::Outcome fstat(int fd, struct stat& status) override {
        return sys::real().fstat(fd, status);
    }
    sys::Outcome ioctl(int fd, unsigned long request, void* argument) override {
        const std::string name = ioctl_name(request);
        if (request == TIOCSRS485) {
            std::array<std::uint8_t, kRs485BlockSize> block{};
            std::memcpy(block.data(), argument, block.size());
            rs485_block = block;
        }
        if (request == TCSETS2) {
            std::memcpy(&line_set, argument, sizeof line_set);
        }
        if (auto answer = scripted(name)) {
            return *answer;
        }
        const sys::Outcome outcome = sys::real().ioctl(fd, request, argument);
        if (misreport && name == misreport->call && count_[name] == misreport->occurrence) {
            misreport->edit(argument);
        }
        return outcome;
    }
    sys::Outcome fcntl(int fd, int command, int argument) override {
        if (command == F_SETFL) {
            status_flags_set.push_back(argument);
        }
        if (auto answer = scripted(fcntl_name(command))) {
            return *answer;
        }
        return sys::real().fcntl(fd, command, argument);
    }
    sys::Outcome flock(int fd, int operation) override {
        flock_operation = operation;
        if (auto answer = scripted("flock")) {
            return *answer;
        }
        return sys::real().flock(fd, operation);
    }
    sys::Outcome read(int fd, std::span<std::uint8_t> buffer) override {
        if (auto answer = scripted("read")) {
            return *answer;
        }
        return sys::real().read(fd, buffer);
    }
    sys::Outcome write(int fd, std::span<const std::uint8_t> bytes) override {
        auto answer = scripted("write");
        if (answer && !*answer) {
            return *answer;
        }
        if (answer) {
            bytes = bytes.first(std::min(bytes.size(), static_cast<std::size_t>(**answer)));
        }
        return sys::real().write(fd, bytes);
    }
    sys::Outcome close(int fd) override {
        closed_fds.push_back(fd);
        if (auto answer = scripted("close")) {
            return *answer;
        }
        return sys::real().close(fd);
    }

    int count(const std::string& call) const {
        const auto found = count_.find(call);
        return found == count_.end() ? 0 : found->second;
    }

  private:
    std::optional<sys::Outcome> scripted(const std::string& call) {
        calls.push_back(call);
        const int occurrence = ++count_[call];
        for (const Answer& answer : script) {
            if (answer.call == call && answer.occurrence == occurrence) {
                return answer.outcome;
            }
        }
        return std::nullopt;
    }

    std::map<std::string, int> count_;
};

const sys::Outcome kInterrupted = std::unexpected(EINTR);
const sys::Outcome kWouldBlock = std::unexpected(EAGAIN);

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& thrown, T value) {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
        result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    return std::move(*result);
}

// Results as text, so that a failing expectation shows what happened.
std::string outcome_of(const Result<std::size_t>& got) {
    return got ? std::to_string(*got) + " bytes" : got.error().render();
}
std::string outcome_of(const std::optional<Result<std::size_t>>& got) {
    return got ? outcome_of(*got) : "would block";
}

// How the pump reads the line: once it is readable, one read that does not block.
std::optional<Result<std::size_t>> read_when_readable(asio::io_context& io, SerialLink& link,
                                                      std::span<std::uint8_t> buffer) {
    run(io, [&]() -> asio::awaitable<int> {
        co_await link.wait_readable();
        co_return 0;
    }());
    return link.try_read(buffer);
}

// The calls of a successful open, in order.
const std::vector<std::string> kOpenSequence = {
    "open",         "ioctl TIOCEXCL", "flock",         "ioctl TCGETS",  "ioctl TCSETS",
    "ioctl TCGETS", "fcntl F_SETFL",  "ioctl TCGETS2", "ioctl TCSETS2", "ioctl TCGETS2",
    "ioctl TCFLSH", "fcntl F_GETFL",  "fcntl F_SETFL",
};
const std::vector<std::string> kRelease = {"ioctl TIOCNXCL", "close"};

// An open that failed because the device did not keep its settings: the line is given up before
// anything is read from it.
void expect_not_kept(const Result<SerialLink>& link, const ScriptedSys& sys) {
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().render(), "Settings did not apply correctly");
    EXPECT_EQ(sys.count("ioctl TCFLSH"), 0);
    EXPECT_EQ(sys.count("ioctl TIOCNXCL"), 1);
    EXPECT_EQ(sys.closed_fds, std::vector<int>{sys.opened_fd});
}

class serial_link_test : public ::testing::Test {
  protected:
    Result<SerialLink> open_link(std::uint32_t baud = 9600, const LineSettings& line = {}) {
        return SerialLink::open(io.get_executor(), pty.slave_path(), baud, line, sys);
    }
    SerialLink open_or_fail() { return test_support::opened_or_abort(open_link()); }

    asio::io_context io;
    Pty pty;
    ScriptedSys sys;
};

TEST_F(serial_link_test, opens_in_order_and_releases_exclusive_use_then_closes) {
    {
        Result<SerialLink> link = open_link();
        ASSERT_TRUE(link) << link.error().render();
        EXPECT_EQ(sys.calls, kOpenSequence);
        EXPECT_EQ(sys.open_flags, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(sys.flock_operation, LOCK_EX | LOCK_NB);
        ASSERT_EQ(sys.status_flags_set.size(), 2u);
        EXPECT_EQ(sys.status_flags_set[0], 0);
        EXPECT_NE(sys.status_flags_set[1] & O_NONBLOCK, 0);
        EXPECT_TRUE(sys.closed_fds.empty());
    }
    std::vector<std::string> expected = kOpenSequence;
    expected.insert(expected.end(), kRelease.begin(), kRelease.end());
    EXPECT_EQ(sys.calls, expected);
    EXPECT_EQ(sys.closed_fds, std::vector<int>{sys.opened_fd});
}

TEST_F(serial_link_test, configures_raw_8n1_at_any_rate_keeping_other_flags) {
    termios2 before = pty.line_settings();
    before.c_cflag &= ~HUPCL;  // not the link's to change
    before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    before.c_iflag |= IXON | IXOFF | ICRNL | INPCK;
    pty.set_line_settings(before);

    Result<SerialLink> link = open_link(123457);
    ASSERT_TRUE(link) << link.error().render();
    const termios2 line = pty.line_settings();
    EXPECT_EQ(line.c_cflag & (CBAUD | CIBAUD), static_cast<unsigned>(BOTHER));
    EXPECT_EQ(line.c_ispeed, 123457u);
    EXPECT_EQ(line.c_ospeed, 123457u);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<unsigned>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), static_cast<unsigned>(CREAD | CLOCAL));
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INPCK | ISTRIP), 0u);
    EXPECT_EQ(line.c_iflag & IGNPAR, static_cast<unsigned>(IGNPAR));
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 0);
}

TEST_F(serial_link_test, each_failing_open_step_gives_up_exclusive_use_and_closes) {
    struct Row {
        std::size_t failing_call;  // index into kOpenSequence
        int errnum;
        std::string text;
    };
    const std::vector<Row> rows = {
        // Step 1: nothing to give up yet.
        {0, ENOENT, "No such file or directory"},
        {0, EACCES, "Permission denied"},
        // Step 2: another program holds the device in exclusive mode, or the lock elsewhere.
        {1, EBUSY, "Device or resource busy"},
        {2, EWOULDBLOCK, "Unable to acquire exclusive lock on serial port"},
        {2, ENOLCK, "No locks available"},
        // Steps 3 to 6: the description alone, without the number.
        {3, EIO, "Input/output error"},
        {4, EINVAL, "Invalid argument"},
        {5, EIO, "Input/output error"},
        {6, EBADF, "Bad file descriptor"},
        {7, ENOTTY, "Inappropriate ioctl for device"},
        {8, EINVAL, "Invalid argument"},
        {9, EIO, "Input/output error"},
        {10, EIO, "Input/output error"},
        // Step 8: the number too.
        {11, EBADF, "Bad file descriptor (os error 9)"},
        {12, EPERM, "Operation not permitted (os error 1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(kOpenSequence[row.failing_call] + " failing with " + row.text);
        const std::string& call = kOpenSequence[row.failing_call];
        int occurrence = 0;
        for (std::size_t i = 0; i <= row.failing_call; ++i) {
            occurrence += kOpenSequence[i] == call ? 1 : 0;
        }
        ScriptedSys failing;
        failing.script = {{call, occurrence, std::unexpected(row.errnum)}};

        Result<SerialLink> link =
            SerialLink::open(io.get_executor(), pty.slave_path(), 9600, {}, failing);

        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().render(), row.text);
        std::vector<std::string> expected(
            kOpenSequence.begin(),
            kOpenSequence.begin() + static_cast<std::ptrdiff_t>(row.failing_call + 1));
        if (row.failing_call > 0) {
            expected.insert(expected.end(), kRelease.begin(), kRelease.end());
            EXPECT_EQ(failing.closed_fds, std::vector<int>{failing.opened_fd});
        }
        EXPECT_EQ(failing.calls, expected);
    }
}

// A pseudo-terminal keeps stop bits and flow control as asked, but always has 8 data bits
// without parity: for each setting, the flags the line then has, or the open's failure.
TEST_F(serial_link_test, line_settings_are_set_and_read_back_on_a_pseudo_terminal) {
    struct Row {
        LineSettings line;
        std::uint32_t control;  // c_cflag's framing and RTS/CTS bits, when the open succeeds
        std::uint32_t input;    // c_iflag's XON/XOFF and parity bits
    };
    const std::uint32_t kControl = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    const std::uint32_t kInput = IXON | IXOFF | IXANY | INPCK | IGNPAR;
    const std::vector<Row> kept = {
        {{.stop_bits = 2}, CS8 | CSTOPB, IGNPAR},
        {{.flow = FlowControl::rts_cts}, CS8 | CRTSCTS, IGNPAR},
        {{.flow = FlowControl::xon_xoff}, CS8, IGNPAR | IXON | IXOFF},
        {{.stop_bits = 2, .flow = FlowControl::rts_cts}, CS8 | CSTOPB | CRTSCTS, IGNPAR},
    };
    for (const Row& row : kept) {
        SCOPED_TRACE(::testing::PrintToString(row.control) + " " +
                     ::testing::PrintToString(row.input));
        // Left by an earlier program with every setting the other way, and other start and stop
        // characters.
        termios2 before = pty.line_settings();
        before.c_cflag |= CSTOPB | CRTSCTS | PARODD | CMSPAR;
        before.c_iflag |= IXON | IXOFF | IXANY | INPCK;
        before.c_cc[VSTART] = 'q';
        before.c_cc[VSTOP] = 's';
        pty.set_line_settings(before);

        Result<SerialLink> link = open_link(9600, row.line);
        ASSERT_TRUE(link) << link.error().render();
        const termios2 line = pty.line_settings();
        EXPECT_EQ(line.c_cflag & kControl, row.control);
        EXPECT_EQ(line.c_iflag & kInput, row.input);
        EXPECT_EQ(line.c_cc[VSTART], kXon);
        EXPECT_EQ(line.c_cc[VSTOP], kXoff);
    }

    const std::vector<LineSettings> refused = {
        {.parity = Parity::even},
        {.data_bits = 7, .parity = Parity::odd},
        {.data_bits = 7},
        {.parity = Parity::mark},
        {.parity = Parity::space, .flow = FlowControl::rts_cts},
    };
    for (const LineSettings& line : refused) {
        SCOPED_TRACE(::testing::PrintToString(line.data_bits) + " data bits, parity " +
                     ::testing::PrintToString(static_cast<int>(line.parity)));
        ScriptedSys refusing;
        expect_not_kept(SerialLink::open(io.get_executor(), pty.slave_path(), 9600, line, refusing),
                        refusing);
    }
}

// What the driver reports back decides: the open fails when raw mode, or one of the bits the
// line settings set, is not as written; nothing else is compared.
TEST_F(serial_link_test, settings_the_device_did_not_keep_fail_the_open) {
    const LineSettings even{.parity = Parity::even};
    struct Row {
        const char* what;
        LineSettings line;
        std::function<void(termios2&)> change;  // to what was written, in the driver's report
        bool opens;
    };
    const std::vector<Row> rows = {
        {"a driver that keeps every setting", even, [](termios2&) {}, true},
        // A UART sets the nearest rate it can make.
        {"the rate rounded", even, [](termios2& l) { l.c_ospeed = 9615; }, true},
        {"a flag that is not the settings'", even, [](termios2& l) { l.c_cflag ^= HUPCL; }, true},
        // A USB adapter without stick parity: odd parity in place of mark.
        {"mark parity dropped",
         {.parity = Parity::mark},
         [](termios2& l) { l.c_cflag &= ~CMSPAR; },
         false},
        {"7 data bits made 8",
         {.data_bits = 7, .parity = Parity::even},
         [](termios2& l) { l.c_cflag = (l.c_cflag & ~CSIZE) | CS8; },
         false},
        {"RTS/CTS dropped",
         {.flow = FlowControl::rts_cts},
         [](termios2& l) { l.c_cflag &= ~CRTSCTS; },
         false},
        {"XOFF on input dropped",
         {.flow = FlowControl::xon_xoff},
         [](termios2& l) { l.c_iflag &= ~IXOFF; },
         false},
        {"flow control kept from before", {}, [](termios2& l) { l.c_iflag |= IXON; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedSys driver;
        // The second TCGETS2 reads the line back.
        driver.misreport = {"ioctl TCGETS2", 2, [&driver, &row](void* reported) {
                                termios2 line = driver.line_set;
                                row.change(line);
                                std::memcpy(reported, &line, sizeof line);
                            }};
        Result<SerialLink> link =
            SerialLink::open(io.get_executor(), pty.slave_path(), 9600, row.line, driver);
        if (row.opens) {
            ASSERT_TRUE(link) << link.error().render();
            EXPECT_EQ(driver.calls, kOpenSequence);
            continue;
        }
        expect_not_kept(link, driver);
    }

    // Raw mode is read back whole, before the line is set.
    sys.misreport = {"ioctl TCGETS", 2,
                     [](void* reported) { static_cast<termios*>(reported)->c_iflag ^= IXOFF; }};
    expect_not_kept(open_link(), sys);
    EXPECT_EQ(sys.count("ioctl TCGETS2"), 0);
}

TEST_F(serial_link_test, a_descriptor_the_executor_refuses_fails_with_its_number) {
    // The executor already watches this very descriptor number, so registering it again fails.
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    asio::posix::stream_descriptor watched(io, fd);
    sys.script = {{"open", 1, fd}, {"close", 1, 0}};

    Result<SerialLink> link = open_link();

    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().render(), "File exists (os error 17)");
    EXPECT_EQ(std::vector<std::string>(sys.calls.end() - 2, sys.calls.end()), kRelease);
    EXPECT_EQ(sys.closed_fds, std::vector<int>{fd});
}

TEST_F(serial_link_test, a_path_with_a_nul_byte_is_an_invalid_argument) {
    Result<SerialLink> link =
        SerialLink::open(io.get_executor(), pty.slave_path() + std::string(1, '\0'), 9600, {}, sys);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().render(), "Invalid argument");
    EXPECT_TRUE(sys.calls.empty());
}

TEST_F(serial_link_test, moving_a_link_releases_the_device_exactly_once) {
    Pty other_pty;
    {
        SerialLink link = open_or_fail();
        const int first_fd = sys.opened_fd;
        SerialLink moved = std::move(link);
        EXPECT_TRUE(sys.closed_fds.empty());

        Result<SerialLink> other =
            SerialLink::open(io.get_executor(), other_pty.slave_path(), 9600, {}, sys);
        ASSERT_TRUE(other);
        moved = std::move(*other);  // the link moved onto lets go of its own device first
        EXPECT_EQ(sys.closed_fds, std::vector<int>{first_fd});
    }
    EXPECT_EQ(sys.closed_fds.size(), 2u);
    EXPECT_EQ(sys.count("ioctl TIOCNXCL"), 2);
}

TEST(serial_link_rs485_test, request_block_enables_rts_on_send_and_nothing_else) {
    std::array<std::uint8_t, kRs485BlockSize> expected{};
    expected[0] = 3;  // SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, little-endian u32
    EXPECT_THAT(rs485_request_block(), ElementsAreArray(expected));
}

TEST_F(serial_link_test, rs485_request_gives_success_or_the_kernels_refusal) {
    {
        ScriptedSys accepting;
        accepting.script = {{"ioctl TIOCSRS485", 1, 0}};
        Result<SerialLink> link =
            SerialLink::open(io.get_executor(), pty.slave_path(), 9600, {}, accepting);
        ASSERT_TRUE(link);
        EXPECT_TRUE(link->enable_rs485());
        ASSERT_TRUE(accepting.rs485_block);
        EXPECT_EQ(*accepting.rs485_block, rs485_request_block());
    }
    // A pseudo-terminal has no RS-485 support at all; the link says so and prints nothing.
    SerialLink link = open_or_fail();
    ::testing::internal::CaptureStderr();
    const std::expected<void, int> enabled = link.enable_rs485();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(enabled, std::unexpected(ENOTTY));
}

TEST_F(serial_link_test, try_write_gives_what_the_device_took_once_or_the_failure) {
    struct Row {
        std::string name;
        std::vector<sys::Outcome> writes;  // answers to the successive write calls
        std::string outcome;               // of one try_write of "0123456789"
        std::size_t delivered;             // bytes of it that reach the line
        int write_calls;
    };
    const std::vector<Row> rows = {
        {"plain", {}, "10 bytes", 10, 1},
        {"interrupted call is repeated", {kInterrupted, kInterrupted}, "10 bytes", 10, 3},
        {"a device that takes nothing now", {kWouldBlock}, "would block", 0, 1},
        {"a short write is no failure", {4}, "4 bytes", 4, 1},
        {"zero bytes accepted", {0}, "write zero", 0, 1},
        {"other errors carry their number",
         {std::unexpected(EIO)},
         "Input/output error (os error 5)",
         0,
         1},
    };
    SerialLink link = open_or_fail();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int writes_before = sys.count("write");
        sys.script.clear();
        for (std::size_t i = 0; i < row.writes.size(); ++i) {
            sys.script.push_back({"write", writes_before + static_cast<int>(i) + 1, row.writes[i]});
        }

        EXPECT_EQ(outcome_of(link.try_write(bytes_of("0123456789"))), row.outcome);
        EXPECT_EQ(sys.count("write") - writes_before, row.write_calls);
        EXPECT_EQ(pty.receive(row.delivered), std::string("0123456789").substr(0, row.delivered));
        EXPECT_TRUE(pty.quiet());
    }
}

TEST_F(serial_link_test, writable_completes_once_the_device_takes_bytes_again) {
    SerialLink link = open_or_fail();
    // Fill the line until the device takes no more, even after the pseudo-terminal has moved
    // what it holds on to the far end's side.
    const std::vector<std::uint8_t> block(4096, 'f');
    std::size_t filled = 0;
    for (pollfd writable{sys.opened_fd, POLLOUT, 0}; ::poll(&writable, 1, 200) == 1;) {
        while (auto written = link.try_write(block)) {
            ASSERT_TRUE(*written);
            filled += **written;
        }
    }
    bool writable = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto [error] =
                co_await link.writable()(asio::experimental::as_tuple(asio::use_awaitable));
            writable = !error;
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(writable);
    EXPECT_EQ(pty.receive(filled).size(), filled);
    io.restart();
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(writable);
}

TEST_F(serial_link_test, try_read_repeats_interruptions_or_gives_the_outcome) {
    struct Row {
        std::string name;
        std::vector<sys::Outcome> reads;  // answers before the kernel's own
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"plain", {}, "3 bytes"},
        {"interrupted calls are repeated", {kInterrupted, kInterrupted}, "3 bytes"},
        {"nothing there after all", {kWouldBlock}, "would block"},
        {"end of file", {0}, "0 bytes"},
        {"other errors carry their number",
         {std::unexpected(EIO)},
         "Input/output error (os error 5)"},
    };
    SerialLink link = open_or_fail();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int reads_before = sys.count("read");
        sys.script.clear();
        for (std::size_t i = 0; i < row.reads.size(); ++i) {
            sys.script.push_back({"read", reads_before + static_cast<int>(i) + 1, row.reads[i]});
        }
        pty.send("abc");

        std::array<std::uint8_t, 4096> buffer{};
        const std::string outcome = outcome_of(read_when_readable(io, link, buffer));

        EXPECT_EQ(outcome, row.outcome);
        // The bytes a scripted answer left in the device are still there for the next read.
        if (outcome != "3 bytes") {
            EXPECT_EQ(outcome_of(read_when_readable(io, link, buffer)), "3 bytes");
        }
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), 3), "abc");
    }
}

// A freshly plugged adapter's line is cooked until the link sets it: bytes that arrive in between
// are edited by the line discipline (CR turned into LF, DEL erasing the byte before it). None of
// them is read; the first bytes read are the ones that came once the line was set.
TEST_F(serial_link_test, bytes_that_came_before_the_line_was_set_are_discarded) {
    // Held open, so that the line discipline takes the bytes in at once, as a device's driver does.
    const int device_side = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device_side, 0);
    pty.send(std::string_view("\x00\x00\x01\x0d\x00\x00\x01\x7f\x41", 9));
    ASSERT_FALSE(pty.quiet());  // the echo: the cooked line really took them in

    SerialLink link = open_or_fail();
    pty.send("after");
    std::array<std::uint8_t, 64> buffer{};
    const auto got = read_when_readable(io, link, buffer);
    ::close(device_side);
    ASSERT_TRUE(got && *got) << outcome_of(got);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), **got), "after");
}

TEST_F(serial_link_test, try_read_takes_nothing_when_the_line_is_idle) {
    SerialLink link = open_or_fail();
    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(outcome_of(link.try_read(buffer)), "would block");
}

// The pump races the line's readiness against the host's and abandons the wait that loses.
TEST_F(serial_link_test, an_abandoned_wait_takes_no_byte) {
    SerialLink link = open_or_fail();
    asio::cancellation_signal abandon;
    bool ended = false;
    asio::co_spawn(io, link.wait_readable(),
                   asio::bind_cancellation_slot(abandon.slot(),
                                                [&](const std::exception_ptr&) { ended = true; }));
    io.poll();  // the wait now waits for readiness

    // The bytes arrive, but the wait is abandoned before it is resumed.
    pty.send("xyz");
    pollfd ready{sys.opened_fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    abandon.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(ended);

    std::array<std::uint8_t, 4096> buffer{};
    EXPECT_EQ(outcome_of(link.try_read(buffer)), "3 bytes");
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), 3), "xyz");
}

// After a read that took all the line had, the pump waits for the line instead of reading it
// again. That wait must end at once for bytes that are already there: ones that came after the
// read, and ones a read left behind; even when the event loop has meanwhile taken the line's
// readiness with no wait under way (the descriptor is watched edge-triggered).
TEST_F(serial_link_test, a_wait_after_a_read_ends_at_once_for_bytes_already_there) {
    using asio::experimental::awaitable_operators::operator||;
    struct Row {
        const char* what;
        std::string_view first;    // on the line before the first read
        std::size_t first_read;    // that read's buffer
        std::string_view between;  // comes after that read, before the wait
        std::string_view next;     // what the read after the wait takes
    };
    const Row rows[] = {
        {"bytes that came after a read took all there was", "ab", 4096, "cd", "cd"},
        {"bytes a read left behind", "abcdef", 2, "", "cdef"},
        {"both", "abcdef", 2, "gh", "cdefgh"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SerialLink link = open_or_fail();
        std::array<std::uint8_t, 4096> buffer{};
        pty.send(row.first);
        EXPECT_EQ(outcome_of(read_when_readable(io, link, std::span(buffer).first(row.first_read))),
                  std::to_string(std::min(row.first.size(), row.first_read)) + " bytes");
        if (!row.between.empty()) {
            pty.send(row.between);
            pollfd ready{sys.opened_fd, POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        }
        // The event loop turns once, taking whatever readiness the line reported.
        asio::steady_timer turn(io, std::chrono::milliseconds(1));
        turn.async_wait([](const asio::error_code&) {});
        io.restart();
        io.run();

        asio::steady_timer limit(io, std::chrono::seconds(5));
        const bool readable = run(io, [&]() -> asio::awaitable<bool> {
            const auto first =
                co_await (link.wait_readable() ||
                          limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
            co_return first.index() == 0;
        }());
        EXPECT_TRUE(readable);
        const std::optional<Result<std::size_t>> got = link.try_read(buffer);
        EXPECT_EQ(outcome_of(got), std::to_string(row.next.size()) + " bytes");
        if (got && *got) {
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), **got),
                      row.next);
        }
    }
}

TEST_F(serial_link_test, wait_readable_consumes_nothing) {
    SerialLink link = open_or_fail();
    pty.send("q");
    run(io, [&]() -> asio::awaitable<int> {
        co_await link.wait_readable();
        co_await link.wait_readable();
        co_return 0;
    }());
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(outcome_of(link.try_read(buffer)), "1 bytes");
}

}  // namespace
}  // namespace korvex::session
