#include "session/session.hpp"

#include <asio/this_coro.hpp>

#include "session/serial_link.hpp"

namespace korvex::session {

// The host connection is not built yet: a session opens the serial link, makes the RS-485
// request and releases the device again.
asio::awaitable<Result<void>> run(const cli::Args& args, std::string_view, std::string_view) {
    Result<SerialLink> link =
        SerialLink::open(co_await asio::this_coro::executor, args.port, args.baud);
    if (!link) {
        co_return std::unexpected(std::move(link.error()));
    }
    if (args.rs485) {
        link->enable_rs485();
    }
    co_return Result<void>{};
}

}  // namespace korvex::session
