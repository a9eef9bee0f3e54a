#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace korvex {

// The completion token for a co_await that gives the operation's results as a tuple, its error
// code first, instead of throwing the error.
inline constexpr auto kAwaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace korvex
