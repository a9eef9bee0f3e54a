/*
 * Wraps one descriptor in an epoll instance of its own and hands that instance to asio as
 * something to wait on. LoneWatch builds it on first use and keeps either the result or the fact
 * that it failed.
 */
#include "net/lone_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvex::net {

Result<asio::posix::stream_descriptor> watch_alone(const asio::any_io_executor& executor, int fd,
                                                   std::uint32_t events) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        return std::unexpected(Error::os(errno));
    }
    // Level-triggered: what has come stays reported until it is gone.
    epoll_event watched{};
    watched.events = events;
    watched.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watched) != 0) {
        // Saved first, because close may overwrite errno.
        const int failure = errno;
        ::close(epoll);
        return std::unexpected(Error::os(failure));
    }
    asio::posix::stream_descriptor descriptor(executor);
    asio::error_code registered;
    descriptor.assign(epoll, registered);
    // After a failed assign the epoll descriptor is still ours to close; after a successful one
    // the asio object owns it.
    if (registered) {
        ::close(epoll);
        return std::unexpected(Error::os(registered.value()));
    }
    return descriptor;
}

asio::posix::stream_descriptor* LoneWatch::get(const asio::any_io_executor& executor, int fd) {
    // The first successful call fixes the executor and fd until close(). A failure is remembered,
    // and close() does not clear it.
    if (!watch_ && !refused_) {
        Result<asio::posix::stream_descriptor> watch = watch_alone(executor, fd, events_);
        if (watch) {
            watch_.emplace(std::move(*watch));
        } else {
            refused_ = true;
        }
    }
    return watch_ ? &*watch_ : nullptr;
}

void LoneWatch::cancel() {
    if (watch_) {
        asio::error_code ignored;
        watch_->cancel(ignored);
    }
}

}  // namespace korvex::net
