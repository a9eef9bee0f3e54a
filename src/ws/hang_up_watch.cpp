#include "ws/hang_up_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ws/await_tuple.hpp"

namespace korvex::ws {

Result<HangUpWatch> HangUpWatch::open(const asio::any_io_executor& executor, int fd,
                                      bool peer_shutdown) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        return std::unexpected(Error::os(errno));
    }
    // EPOLLHUP and EPOLLERR are reported whatever is asked for; level-triggered, an end that has
    // come stays reported.
    epoll_event watched{};
    watched.events = peer_shutdown ? std::uint32_t{EPOLLRDHUP} : std::uint32_t{0};
    watched.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watched) != 0) {
        const int failure = errno;
        ::close(epoll);
        return std::unexpected(Error::os(failure));
    }
    asio::posix::stream_descriptor descriptor(executor);
    asio::error_code registered;
    descriptor.assign(epoll, registered);
    if (registered) {
        ::close(epoll);
        return std::unexpected(Error::os(registered.value()));
    }
    return HangUpWatch(std::move(descriptor));
}

asio::awaitable<bool> HangUpWatch::wait() {
    auto [error] = co_await epoll_.async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
    co_return !error;
}

}  // namespace korvex::ws
