#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

namespace korvex::net {

// Whether the awaiting coroutine has been asked to stop: for a loop that must end between its
// steps, and never inside one, when its caller is cancelled.
inline asio::awaitable<bool> cancelled_here() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace korvex::net
