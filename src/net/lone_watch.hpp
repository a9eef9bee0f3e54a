#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <optional>

#include "base/error.hpp"

namespace korvex::net {

// An epoll instance of its own that holds `fd` alone, level-triggered for `events` (EPOLLHUP and
// EPOLLERR always count), registered with the executor: it is readable exactly while fd reports
// one of them. A wait on it is woken by nothing else that fd's own registration watches.
Result<asio::posix::stream_descriptor> watch_alone(const asio::any_io_executor& executor, int fd,
                                                   std::uint32_t events);

// watch_alone(fd, events) made at the first wait and kept. When it cannot be made (out of
// descriptors), get() gives nullptr and the caller waits on fd itself, which sees the same events
// but wakes for more.
class LoneWatch {
  public:
    explicit LoneWatch(std::uint32_t events) : events_(events) {}

    asio::posix::stream_descriptor* get(const asio::any_io_executor& executor, int fd);
    // Cancels the waits under way on it, if it was made.
    void cancel();
    // Closes it, if it was made; the next get() makes it anew.
    void close() { watch_.reset(); }

  private:
    std::uint32_t events_;
    std::optional<asio::posix::stream_descriptor> watch_;
    bool refused_ = false;
};

}  // namespace korvex::net
