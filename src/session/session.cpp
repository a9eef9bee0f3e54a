#include "session/session.hpp"

#include <asio/this_coro.hpp>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "base/sys.hpp"
#include "session/credentials.hpp"
#include "session/host_connection.hpp"
#include "session/host_messages.hpp"
#include "session/pump.hpp"
#include "session/serial_frame.hpp"
#include "session/serial_link.hpp"
#include "ws/connection.hpp"

namespace korvex::session {
namespace {

// A session's failure with what it was doing then, until run() splits them into SessionEnd.
struct StagedError {
    Error error;
    FailureStage stage;
};

// Sends the hello as one text message; completes once it is written out to the socket.
asio::awaitable<Result<void>> send_hello(ws::Sender& sender, std::string_view hello) {
    co_return co_await sender.send(
        ws::MessageKind::text,
        std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
}

// A failure, and what the session was doing when it came.
std::unexpected<StagedError> failed_at(FailureStage stage, Error error) {
    return std::unexpected(StagedError{std::move(error), stage});
}

asio::awaitable<std::expected<void, StagedError>> connect_and_relay(
    const cli::Args& args, std::string_view key, std::string_view device,
    HostMessageHandler& host_messages) {
    // Declared in this order so that every end releases the host connection first and the serial
    // link last: the next session finds the device closed and no connection open.
    Result<SerialLink> link =
        SerialLink::open(co_await asio::this_coro::executor, args.port, args.baud);
    if (!link) {
        co_return failed_at(FailureStage::serial, std::move(link.error()));
    }
    if (args.rs485) {
        link->enable_rs485();
    }
    Result<ws::Connection> connection = co_await ws::connect(endpoint_url(args.host));
    if (!connection) {
        co_return failed_at(FailureStage::host, std::move(connection.error()));
    }
    auto [sender, receiver] = ws::split(*connection);
    // Resolved anew at every session, after the connection is up.
    auto credential = read_credential(sys::real(), std::getenv("CREDENTIALS_DIRECTORY"), "secret");
    if (!credential) {
        co_return failed_at(FailureStage::credential, std::move(credential.error()));
    }
    const std::string secret =
        resolve_secret(args, *credential, std::getenv("KORVEX_AGENT_SECRET"));
    if (auto hello = co_await send_hello(sender, hello_text(args.baud, device, key, secret));
        !hello) {
        co_return failed_at(FailureStage::host, std::move(hello.error()));
    }
    // Lives in this coroutine's frame: one buffer for the whole session, none per frame.
    SerialFrameBuffer frames(args.lane);
    Pump pump(*link, sender, receiver, frames, host_messages);
    if (Result<void> relayed = co_await pump.run(); !relayed) {
        co_return failed_at(pump.failed_stage(), std::move(relayed.error()));
    }
    co_return std::expected<void, StagedError>{};
}

}  // namespace

asio::awaitable<SessionEnd> run(const cli::Args& args, std::string_view key,
                                std::string_view device, StatusSink status) {
    HostMessageHandler host_messages(std::move(status));
    auto relayed = co_await connect_and_relay(args, key, device, host_messages);
    if (!relayed) {
        co_return SessionEnd{std::unexpected(std::move(relayed.error().error)),
                             host_messages.last_error(), relayed.error().stage};
    }
    co_return SessionEnd{Result<void>{}, host_messages.last_error()};
}

}  // namespace korvex::session
