#include "base/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "pass_through_sys.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;

// The kernel's answers, except for reads: each scripted read answer is used once, in order, and
// a positive one lets the kernel deliver at most that many bytes (a short read that really
// happened). Opens, their flags and closes are recorded.
class ScriptedReads final : public test_support::PassThroughSys {
  public:
    std::deque<sys::Outcome> reads;
    int open_flags = 0;
    int opened = 0;
    int closed = 0;
    std::size_t largest_read = 0;

    sys::Outcome open(const char* path, int flags) override {
        open_flags = flags;
        const auto outcome = sys::real().open(path, flags);
        opened += outcome ? 1 : 0;
        return outcome;
    }
    sys::Outcome read(int fd, std::span<std::uint8_t> buffer) override {
        largest_read = std::max(largest_read, buffer.size());
        if (reads.empty()) {
            return sys::real().read(fd, buffer);
        }
        const sys::Outcome answer = reads.front();
        reads.pop_front();
        if (!answer) {
            return answer;
        }
        return sys::real().read(fd, buffer.first(std::min<std::size_t>(buffer.size(), *answer)));
    }
    sys::Outcome close(int fd) override {
        ++closed;
        return sys::real().close(fd);
    }
};

class regular_file_test : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvex-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    void TearDown() override { fs::remove_all(directory); }

    std::string write(const std::string& name, const std::string& content) {
        std::ofstream(directory / name, std::ios::binary) << content;
        return (directory / name).string();
    }

    fs::path directory;
};

TEST_F(regular_file_test, reads_the_whole_file_through_interruptions_and_short_reads) {
    // Longer than one read, with a NUL byte and a line end, all kept.
    const std::string content = std::string(9000, 'k') + std::string(1, '\0') + "end\n";
    const std::string path = write("secret", content);
    ScriptedReads sys;
    sys.reads = {std::unexpected(EINTR), 1, std::unexpected(EINTR), 3, 100};
    EXPECT_EQ(read_regular_file(sys, path, 64 * 1024), content);
    EXPECT_TRUE(sys.reads.empty());
    EXPECT_EQ(sys.closed, sys.opened);
    // Opening can neither wait (a FIFO that became the file) nor take a controlling terminal.
    EXPECT_EQ(sys.open_flags & (O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
              O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

TEST_F(regular_file_test, a_read_that_would_wait_or_fails_is_an_error_and_closes_the_file) {
    const std::string path = write("secret", std::string(5000, 's'));
    for (const int errnum : {EAGAIN, EIO}) {
        ScriptedReads sys;
        // The failure after a first short read: what was read so far is dropped.
        sys.reads = {10, std::unexpected(errnum)};
        const auto read = read_regular_file(sys, path, 64 * 1024);
        ASSERT_FALSE(read) << errnum;
        EXPECT_EQ(read.error().render(), os_error_text(errnum));
        EXPECT_EQ(sys.closed, 1);
    }
}

TEST_F(regular_file_test, the_limit_holds_exactly_and_no_more_than_one_byte_past_it_is_read) {
    const std::string at_limit = write("at", std::string(4096, 'a'));
    const std::string past_limit = write("past", std::string(4097, 'a'));
    EXPECT_EQ(read_regular_file(sys::real(), at_limit, 4096), std::string(4096, 'a'));
    ScriptedReads sys;
    const auto read = read_regular_file(sys, past_limit, 4096);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().render(), "larger than 4 KiB");
    EXPECT_EQ(sys.closed, 1);
    // A larger file read in small pieces: never more than the limit and one byte.
    const std::string large = write("large", std::string(1 << 20, 'l'));
    ScriptedReads small_reads;
    const auto large_read = read_regular_file(small_reads, large, 100);
    ASSERT_FALSE(large_read);
    EXPECT_EQ(large_read.error().render(), "larger than 100 bytes");
    EXPECT_LE(small_reads.largest_read, 101U);
}

TEST_F(regular_file_test, only_a_regular_file_is_opened) {
    const std::string fifo = (directory / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = (directory / "socket").string();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        // A FIFO without a writer would block a plain open for ever.
        {fifo, "not a regular file (a FIFO)"},
        // Endless: would grow memory without bound.
        {"/dev/zero", "not a regular file (a character device)"},
        {directory.string(), "Is a directory (os error 21)"},
        {socket_path, "not a regular file (a socket)"},
    };
    for (const Case& each : cases) {
        ScriptedReads sys;
        const auto read = read_regular_file(sys, each.path, 64 * 1024);
        ASSERT_FALSE(read) << each.path;
        EXPECT_EQ(read.error().render(), each.error) << each.path;
        EXPECT_EQ(sys.opened, 0) << each.path;
    }
    ::close(listening);
}

TEST_F(regular_file_test, a_missing_file_is_none_and_an_unreadable_one_an_error) {
    EXPECT_EQ(read_regular_file(sys::real(), (directory / "missing").string(), 10), std::nullopt);
    const std::string locked = write("locked", "x");
    fs::permissions(locked, fs::perms::none);
    if (::geteuid() != 0) {
        const auto read = read_regular_file(sys::real(), locked, 10);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().render(), "Permission denied (os error 13)");
    }
}

TEST(size_text_test, whole_units_where_they_divide) {
    EXPECT_EQ(size_text(64 * 1024), "64 KiB");
    EXPECT_EQ(size_text(4 * 1024 * 1024), "4 MiB");
    EXPECT_EQ(size_text(1536), "1536 bytes");
    EXPECT_EQ(size_text(0), "0 bytes");
}

}  // namespace
}  // namespace korvex
