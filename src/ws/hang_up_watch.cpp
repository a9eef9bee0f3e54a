/*
 * Puts a file descriptor into an epoll instance of its own and lets asio wait on that instance,
 * which turns readable when a watched event is pending. LoneWatch creates such a watch on first
 * use, while HangUpWatch is opened with one and waits for the connection's end.
 */
#include "ws/hang_up_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ws/await_tuple.hpp"

namespace korvex::ws {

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
    // Until assign succeeds the descriptor does not own the epoll instance, so it is closed by
    // hand here; afterwards the descriptor closes it.
    if (registered) {
        ::close(epoll);
        return std::unexpected(Error::os(registered.value()));
    }
    return descriptor;
}

// The executor and fd matter only until the watch exists. One failure is remembered, so later
// calls return null without trying again.
asio::posix::stream_descriptor* LoneWatch::get(const asio::any_io_executor& executor, int fd) {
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

Result<HangUpWatch> HangUpWatch::open(const asio::any_io_executor& executor, int fd,
                                      bool peer_shutdown) {
    // Only what EPOLLHUP and EPOLLERR say, and with peer_shutdown the peer's end of stream.
    Result<asio::posix::stream_descriptor> epoll =
        watch_alone(executor, fd, peer_shutdown ? std::uint32_t{EPOLLRDHUP} : std::uint32_t{0});
    if (!epoll) {
        return std::unexpected(std::move(epoll.error()));
    }
    return HangUpWatch(std::move(*epoll));
}

asio::awaitable<bool> HangUpWatch::wait() {
    // Takes no data from the connection; a cancelled wait ends in an error and so gives false.
    auto [error] = co_await epoll_.async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
    co_return !error;
}

}  // namespace korvex::ws
