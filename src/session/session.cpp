#include "session/session.hpp"

#include <asio/this_coro.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/sys.hpp"
#include "service/console.hpp"
#include "session/closing.hpp"
#include "session/credentials.hpp"
#include "session/hello.hpp"
#include "session/hold_rules.hpp"
#include "session/host_messages.hpp"
#include "session/pump.hpp"
#include "session/serial_frame.hpp"
#include "session/serial_link.hpp"
#include "ws/connect.hpp"
#include "ws/lingering_close.hpp"

namespace korvex::session {
namespace {

// Sends the hello as one text message; completes once it is written out to the socket.
asio::awaitable<Result<void>> send_hello(ws::Connection& connection, std::string_view hello) {
    co_return co_await connection.send(
        ws::MessageKind::text,
        std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
}

// Says whether the kernel drives the transceiver's direction; a refusal does not fail the session.
void report_rs485(const std::expected<void, int>& enabled) {
    if (enabled) {
        console::err("RS-485 mode enabled (kernel TIOCSRS485)\n", console::Priority::info);
        return;
    }
    console::err("warning: could not enable kernel RS-485 (" + os_error_text(enabled.error()) +
                     "); use a hardware auto-direction transceiver\n",
                 console::Priority::warning);
}

// Prints what a host's text message asks for and sets its status.
void print_host_report(const HostReport& report, const StatusSink& status) {
    for (const ConsoleWrite& write : report.writes) {
        if (write.stream == Stream::out) {
            console::out(write.text, write.priority);
        } else {
            console::err(write.text, write.priority);
        }
    }
    if (report.status) {
        status(*report.status);
    }
}

// A failure, and what the session was doing when it came.
SessionEnd failed_at(FailureStage stage, Error error) {
    return Failed{stage, std::move(error)};
}

// Opens the port unless the hold keeps it open. With the hold on, the new link is handed to the
// hold at once, so that the device's bytes are held while the session connects; with it off the
// session keeps it in `opened`.
Result<void> open_line(const SessionSettings& settings, LineHold& hold,
                       const asio::any_io_executor& executor, std::optional<SerialLink>& opened) {
    if (hold.holding()) {
        return {};
    }
    Result<SerialLink> link =
        SerialLink::open(executor, settings.port, settings.baud, settings.line);
    if (!link) {
        return std::unexpected(std::move(link.error()));
    }
    if (settings.rs485) {
        report_rs485(link->enable_rs485());
    }
    if (hold.on()) {
        hold.hold(std::move(*link));
    } else {
        opened.emplace(std::move(*link));
    }
    return {};
}

// The line the relay uses, once the session has connected: its own link, or the held one and
// the ring to drain first, taken over from the hold only now (the line may have ended while the
// session connected). Says how many held bytes the ring had no room for.
Result<LineOnSerialLink> line_to_relay(LineHold& hold, std::optional<SerialLink>& opened) {
    if (!hold.on()) {
        return LineOnSerialLink(*opened, nullptr);
    }
    Result<LineHold::Lent> lent = hold.lend();
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    if (const std::uint64_t dropped = lent->held.take_dropped(); dropped > 0) {
        console::err(held_bytes_dropped_warning(lent->held.capacity(), dropped, hold.setting()),
                     console::Priority::warning);
    }
    return LineOnSerialLink(lent->link, &lent->held);
}

// The session up to its end, without what the host said; `connection` holds the host connection
// once there is one, for run() to close.
asio::awaitable<SessionEnd> connect_and_relay(const SessionSettings& settings,
                                              HostMessageHandler& host_messages, StopRequest& stop,
                                              LineHold& hold,
                                              std::optional<ws::Connection>& connection) {
    std::optional<SerialLink> opened;
    if (Result<void> open = open_line(settings, hold, co_await asio::this_coro::executor, opened);
        !open) {
        co_return failed_at(FailureStage::serial, std::move(open.error()));
    }
    Result<ws::Connection> connected =
        co_await ws::connect(endpoint_url(settings.host), settings.connect);
    if (!connected) {
        co_return failed_at(FailureStage::host, std::move(connected.error()));
    }
    connection = std::move(*connected);
    // Resolved anew at every session, after the connection is up.
    auto credential =
        read_credential(sys::real(), settings.credentials_directory, "secret", kSecretLimit);
    if (!credential) {
        co_return failed_at(FailureStage::credential, std::move(credential.error()));
    }
    const std::string secret =
        resolve_secret(settings.command_line_secret, *credential, settings.environment_secret);
    if (auto hello = co_await send_hello(
            *connection, hello_text(settings.baud, settings.device, settings.key, secret));
        !hello) {
        co_return failed_at(FailureStage::host, std::move(hello.error()));
    }
    Result<LineOnSerialLink> line = line_to_relay(hold, opened);
    if (!line) {
        co_return failed_at(FailureStage::serial, std::move(line.error()));
    }
    // Lives in this coroutine's frame: one buffer for the whole session, none per frame.
    SerialFrameBuffer frames(settings.lane);
    HostOnConnection host(*connection);
    Pump pump(*line, host, frames, host_messages, settings.ping_interval, stop);
    co_return co_await pump.run();
}

}  // namespace

asio::awaitable<SessionEnd> run(const SessionSettings& settings, StatusSink status,
                                StopRequest& stop, LineHold& hold) {
    HostMessageHandler host_messages([status = std::move(status)](const HostReport& report) {
        print_host_report(report, status);
    });
    std::optional<ws::Connection> connection;
    SessionEnd end = co_await connect_and_relay(settings, host_messages, stop, hold, connection);
    if (const std::optional<std::string>& host_error = host_messages.last_error()) {
        end = after_host_error(*host_error, std::move(end));
    }
    // The line stays held for the next session after an end on the host's side, and is closed
    // otherwise (with the hold off, it is closed by now). A connection the agent ends while it
    // still works lingers on its own, finishing the frame the pump left under way and sending the
    // close frame, so that the device's last words reach the host; the session ends now all the
    // same. Any other connection closes here.
    hold.session_ended(line_stays_held(end, stop.asked()));
    if (connection) {
        if (const auto close = closing_frame(end, connection->open())) {
            ws::close_lingering(std::move(*connection), close->payload());
        }
    }
    co_return end;
}

}  // namespace korvex::session
