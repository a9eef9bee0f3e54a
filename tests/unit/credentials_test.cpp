/*
 * Checks read_credential against real files in a temporary directory that the fixture makes and
 * removes around each test. The result has three outcomes that must stay apart: an error, no
 * credential at all (nullopt), and the content, which may be empty. System calls go through a sys
 * object, so one test can put InterruptedSys in place of sys::real() to fail a read and count
 * descriptors.
 */
#include "session/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pass_through_sys.hpp"

namespace korvex::session {
namespace {

namespace fs = std::filesystem;

// A credentials directory of its own for each test.
class credentials_test : public ::testing::Test {
  protected:
    // mkdtemp replaces the six X in the buffer itself, so pattern has to be a modifiable string
    // and holds the real name only after the call.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvex-credentials-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    void TearDown() override { fs::remove_all(directory); }

    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a test reads it.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(directory / name, std::ios::binary) << content;
    }

    fs::path directory;
};

// The kernel's answers, with the first read interrupted, and every descriptor's close counted.
class InterruptedSys final : public test_support::PassThroughSys {
  public:
    int opened = 0;
    int closed = 0;
    bool interrupted = false;

    // Only a successful open is counted, since a failed one leaves no descriptor to close.
    sys::Outcome open(const char* path, int flags) override {
        const auto outcome = sys::real().open(path, flags);
        opened += outcome ? 1 : 0;
        return outcome;
    }
    // The first call fails with EINTR without reaching the kernel, so no bytes are lost and a
    // retry gets the content from its start.
    sys::Outcome read(int fd, std::span<std::uint8_t> buffer) override {
        if (!interrupted) {
            interrupted = true;
            return std::unexpected(EINTR);
        }
        return sys::real().read(fd, buffer);
    }
    sys::Outcome close(int fd) override {
        ++closed;
        return sys::real().close(fd);
    }
};

TEST_F(credentials_test, absent_without_a_directory_or_a_file) {
    // An unset CREDENTIALS_DIRECTORY is passed in as empty, as an empty one is.
    EXPECT_EQ(read_credential(sys::real(), "", "secret", kSecretLimit), std::nullopt);
    EXPECT_EQ(read_credential(sys::real(), directory.c_str(), "secret", kSecretLimit),
              std::nullopt);
}

TEST_F(credentials_test, reads_the_whole_file_as_it_is) {
    // Longer than one read, with a NUL byte and a line end, all kept.
    const std::string content = std::string(5000, 'k') + std::string(1, '\0') + "end\n";
    write("secret", content);
    write("empty", "");
    InterruptedSys sys;
    EXPECT_EQ(read_credential(sys, directory.c_str(), "secret", kSecretLimit), content);
    // Shows that the interruption did take place; without it the matching content would say
    // nothing about retries.
    EXPECT_TRUE(sys.interrupted);
    EXPECT_EQ(sys.closed, sys.opened);
    // An empty file is a credential with empty text, not an absent one.
    EXPECT_EQ(read_credential(sys::real(), directory.c_str(), "empty", kSecretLimit), "");
}

TEST_F(credentials_test, a_file_that_cannot_be_read_is_an_error) {
    fs::create_directory(directory / "secret");
    const auto read = read_credential(sys::real(), directory.c_str(), "secret", kSecretLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().render(), "cannot read the credential " +
                                         (directory / "secret").string() +
                                         ": Is a directory (os error 21)");
}

TEST_F(credentials_test, only_a_regular_file_within_the_limit_is_a_secret) {
    const std::string path = (directory / "secret").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A FIFO without a writer: refused at once instead of blocking the loop in open.
    auto read = read_credential(sys::real(), directory.c_str(), "secret", kSecretLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().render(),
              "cannot read the credential " + path + ": not a regular file (a FIFO)");
    // The FIFO has to go first: opening it for writing without a reader would block write() below.
    fs::remove(path);
    write("secret", std::string(kSecretLimit + 1, 's'));
    read = read_credential(sys::real(), directory.c_str(), "secret", kSecretLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().render(), "cannot read the credential " + path + ": larger than 64 KiB");
}

}  // namespace
}  // namespace korvex::session
