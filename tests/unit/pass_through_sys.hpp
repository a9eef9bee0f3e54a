/*
 * Forwards each call it overrides to sys::real() with the arguments unchanged, and returns the
 * outcome as it came, failures included. The class keeps no state of its own, so counters and
 * scripts belong in the derived double.
 */
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>

#include "base/sys.hpp"

namespace korvex::test_support {

// The kernel's own answers to every call: a test's double derives from it and overrides only the
// calls it scripts or counts.
class PassThroughSys : public sys::Sys {
  public:
    sys::Outcome open(const char* path, int flags) override {
        return sys::real().open(path, flags);
    }
    sys::Outcome stat(const char* path, struct stat& status) override {
        return sys::real().stat(path, status);
    }
    sys::Outcome fstat(int fd, struct stat& status) override {
        return sys::real().fstat(fd, status);
    }
    // Passes on the caller's own pointer, so whatever the real call writes through it lands
    // directly in the caller's object.
    sys::Outcome ioctl(int fd, unsigned long request, void* argument) override {
        return sys::real().ioctl(fd, request, argument);
    }
    sys::Outcome fcntl(int fd, int command, int argument) override {
        return sys::real().fcntl(fd, command, argument);
    }
    sys::Outcome flock(int fd, int operation) override { return sys::real().flock(fd, operation); }
    sys::Outcome read(int fd, std::span<std::uint8_t> buffer) override {
        return sys::real().read(fd, buffer);
    }
    sys::Outcome write(int fd, std::span<const std::uint8_t> bytes) override {
        return sys::real().write(fd, bytes);
    }
    sys::Outcome close(int fd) override { return sys::real().close(fd); }
};

}  // namespace korvex::test_support
