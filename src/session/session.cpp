#include "session/session.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <cstdlib>
#include <random>

#include "session/credentials.hpp"
#include "session/host_connection.hpp"
#include "session/host_messages.hpp"
#include "session/serial_frame.hpp"
#include "session/serial_link.hpp"
#include "sys.hpp"
#include "ws/connection.hpp"

namespace korvex::session {
namespace {

using asio::experimental::awaitable_operators::operator||;

// What one look at a source came to.
enum class Served { nothing_waiting, handled, host_ended };

// One serial read, if bytes are waiting, sent on as one frame and written out before the next
// read.
asio::awaitable<Result<Served>> serve_serial(SerialLink& link, ws::Sender& sender,
                                             SerialFrameBuffer& frames) {
    std::optional<Result<std::size_t>> read = link.try_read(frames.read_space());
    if (!read) {
        co_return Served::nothing_waiting;
    }
    if (!*read) {
        co_return std::unexpected(std::move(read->error()));
    }
    if (**read == 0) {
        co_return std::unexpected(Error::plain("serial port closed (EOF)"));
    }
    if (auto sent = co_await sender.send_binary_in_place(frames.frame_with_headroom(**read));
        !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return Served::handled;
}

// One host message, if one has arrived.
asio::awaitable<Result<Served>> serve_host(SerialLink& link, ws::Receiver& receiver) {
    // Reading what the socket holds, not only what is buffered, is what lets a host message
    // through while the serial line never falls silent.
    co_await receiver.poll();
    if (!receiver.ready()) {
        co_return Served::nothing_waiting;
    }
    Result<std::optional<ws::Message>> taken = receiver.take();
    if (!taken) {
        co_return std::unexpected(std::move(taken.error()));
    }
    if (!*taken) {
        co_return Served::host_ended;
    }
    const ws::Message& message = **taken;
    switch (message.kind) {
        case ws::MessageKind::text:
            handle_host_message(std::string_view(
                reinterpret_cast<const char*>(message.payload.data()), message.payload.size()));
            break;
        case ws::MessageKind::binary:
            // The host's first byte is its lane byte, dropped unread; an empty message has none.
            if (message.payload.size() > 1) {
                if (auto written = co_await link.write_all(message.payload.subspan(1)); !written) {
                    co_return std::unexpected(std::move(written.error()));
                }
            }
            break;
        case ws::MessageKind::close:
            co_return Served::host_ended;
        case ws::MessageKind::ping:
        case ws::MessageKind::pong:
            // The client answers pings by itself.
            break;
    }
    co_return Served::handled;
}

// Relays until the host ends the session or something fails. One event at a time: while a frame
// is being sent or host bytes are being written, neither source is looked at, so the two sides
// of the link and the two halves of the connection are never in use at once.
asio::awaitable<Result<void>> pump(SerialLink& link, ws::Sender& sender, ws::Receiver& receiver,
                                   SerialFrameBuffer& frames) {
    // When both sources have something, a coin decides which is served first, so that neither
    // can starve the other.
    std::minstd_rand coin(std::random_device{}());
    for (;;) {
        const bool serial_first = coin() % 2 == 0;
        Result<Served> served = Served::nothing_waiting;
        for (int look = 0; look < 2 && served == Served::nothing_waiting; ++look) {
            if ((look == 0) == serial_first) {
                served = co_await serve_serial(link, sender, frames);
            } else {
                served = co_await serve_host(link, receiver);
            }
        }
        if (!served) {
            co_return std::unexpected(std::move(served.error()));
        }
        if (*served == Served::host_ended) {
            co_return Result<void>{};
        }
        if (*served == Served::nothing_waiting) {
            // Both waits only watch for readiness and take nothing, so the one that loses the
            // race is abandoned without losing a byte.
            co_await (link.wait_readable() || receiver.wait_ready());
        }
    }
}

}  // namespace

asio::awaitable<Result<void>> run(const cli::Args& args, std::string_view key,
                                  std::string_view device) {
    // Declared in this order so that every end releases the host connection first and the serial
    // link last: the next session finds the device closed and no connection open.
    Result<SerialLink> link =
        SerialLink::open(co_await asio::this_coro::executor, args.port, args.baud);
    if (!link) {
        co_return std::unexpected(std::move(link.error()));
    }
    if (args.rs485) {
        link->enable_rs485();
    }
    Result<ws::Connection> connection = co_await connect_host(endpoint_url(args.host));
    if (!connection) {
        co_return std::unexpected(std::move(connection.error()));
    }
    auto [sender, receiver] = ws::split(*connection);
    // Resolved anew at every session, after the connection is up.
    auto credential = read_credential(sys::real(), std::getenv("CREDENTIALS_DIRECTORY"), "secret");
    if (!credential) {
        co_return std::unexpected(std::move(credential.error()));
    }
    const std::string secret =
        resolve_secret(args, *credential, std::getenv("KORVEX_AGENT_SECRET"));
    if (auto hello = co_await send_hello(sender, args, key, device, secret); !hello) {
        co_return std::unexpected(std::move(hello.error()));
    }
    // Lives in this coroutine's frame: one buffer for the whole session, none per frame.
    SerialFrameBuffer frames(args.lane);
    co_return co_await pump(*link, sender, receiver, frames);
}

}  // namespace korvex::session
