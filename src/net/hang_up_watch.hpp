#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/error.hpp"

namespace korvex::net {

// Watches a descriptor for its far end going away, without reading it and whatever waits unread
// in it: a hang-up or an error, and with `peer_shutdown` also the peer's end of stream (a TCP
// FIN). Data that arrives does not wake it. Its own epoll instance holds the one descriptor, and
// the loop waits on that.
class HangUpWatch {
  public:
    static Result<HangUpWatch> open(const asio::any_io_executor& executor, int fd,
                                    bool peer_shutdown);

    // True once the far end has gone; false when the wait was cancelled. Never fails.
    asio::awaitable<bool> wait();

  private:
    explicit HangUpWatch(asio::posix::stream_descriptor epoll) : epoll_(std::move(epoll)) {}

    asio::posix::stream_descriptor epoll_;
};

}  // namespace korvex::net
