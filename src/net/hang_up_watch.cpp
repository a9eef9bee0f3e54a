#include "net/hang_up_watch.hpp"

#include <sys/epoll.h>

#include <cstdint>
#include <utility>

#include "net/await_tuple.hpp"
#include "net/lone_watch.hpp"

namespace korvex::net {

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
    auto [error] = co_await epoll_.async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
    co_return !error;
}

}  // namespace korvex::net
