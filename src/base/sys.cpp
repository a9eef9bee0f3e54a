/*
 * Passes each call straight to the operating system and turns its -1 and errno convention into an
 * Outcome. Nothing is retried here, so EINTR, EAGAIN and short counts reach the caller, who must
 * handle them.
 */
#include "base/sys.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvex::sys {
namespace {

// errno is read at once, before anything else can overwrite it.
Outcome outcome_of(long result) {
    // Zero counts as success; from read it means end of file when the buffer is not empty.
    if (result < 0) {
        return std::unexpected(errno);
    }
    return result;
}

// Holds no state. The leading :: in each method reaches the system function; a bare name would
// find the member itself.
class RealSys final : public Sys {
  public:
    Outcome open(const char* path, int flags) override { return outcome_of(::open(path, flags)); }
    Outcome stat(const char* path, struct stat& status) override {
        return outcome_of(::stat(path, &status));
    }
    Outcome fstat(int fd, struct stat& status) override { return outcome_of(::fstat(fd, &status)); }
    Outcome ioctl(int fd, unsigned long request, void* argument) override {
        return outcome_of(::ioctl(fd, request, argument));
    }
    Outcome fcntl(int fd, int command, int argument) override {
        return outcome_of(::fcntl(fd, command, argument));
    }
    Outcome flock(int fd, int operation) override { return outcome_of(::flock(fd, operation)); }
    Outcome read(int fd, std::span<std::uint8_t> buffer) override {
        return outcome_of(::read(fd, buffer.data(), buffer.size()));
    }
    Outcome write(int fd, std::span<const std::uint8_t> bytes) override {
        return outcome_of(::write(fd, bytes.data(), bytes.size()));
    }
    // Never repeated on EINTR: Linux has released the descriptor whatever close reports.
    Outcome close(int fd) override { return outcome_of(::close(fd)); }
};

}  // namespace

Sys& real() {
    // Built on the first call, with initialisation that is thread-safe, and shared by all callers,
    // who get a reference and must not delete it.
    static RealSys kernel;
    return kernel;
}

}  // namespace korvex::sys
