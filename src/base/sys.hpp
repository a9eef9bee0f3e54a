#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

struct stat;

// The system calls the agent makes on its serial device and on the files it reads (credentials,
// certificates), behind one small interface so that tests can answer them with EINTR, EAGAIN,
// short reads and writes, zero-byte writes and end of file.
namespace korvex::sys {

// What a system call gave back: its non-negative result, or the errno it failed with.
using Outcome = std::expected<long, int>;

class Sys {
  public:
    virtual ~Sys() = default;

    virtual Outcome open(const char* path, int flags) = 0;
    virtual Outcome stat(const char* path, struct stat& status) = 0;
    virtual Outcome fstat(int fd, struct stat& status) = 0;
    virtual Outcome ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual Outcome fcntl(int fd, int command, int argument) = 0;
    virtual Outcome flock(int fd, int operation) = 0;
    virtual Outcome read(int fd, std::span<std::uint8_t> buffer) = 0;
    virtual Outcome write(int fd, std::span<const std::uint8_t> bytes) = 0;
    virtual Outcome close(int fd) = 0;
};

// The kernel itself.
Sys& real();

}  // namespace korvex::sys
