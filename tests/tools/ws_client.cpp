// Connects to a WebSocket URL with the agent's client and reports what happens, one line each,
// for the black-box tests:
//   connected
//   <kind> <size> <sha256 of payload> <payload in hex, or "-" when over 4096 bytes>
//   end                      (the stream ended after a close)
//   error <rendered error>   (exit status 1)
//   abandoned <n>            (with --abandon: receives given up before they completed)
// Options, after the URL:
//   --send KIND:HEX      send a message with these bytes (KIND text, binary, ping, pong, close)
//   --send-sized KIND:N  send N bytes of a fixed pattern (see pattern_byte)
//   --in-place           send binary messages in place (start_binary_in_place, finish_send)
//   --echo               send every received text and binary message back
//   --messages N         stop after N messages (text, binary, close)
//   --abandon            race each receive against a random timer of 0 to 500 microseconds
#include <openssl/sha.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "ws/connect.hpp"

namespace {

using namespace korvex;
using asio::experimental::awaitable_operators::operator||;

struct Outgoing {
    ws::MessageKind kind;
    std::vector<std::uint8_t> payload;
};

struct Options {
    std::string url;
    std::vector<Outgoing> sends;
    bool in_place = false;
    bool echo = false;
    bool abandon = false;
    std::optional<std::size_t> messages;
};

void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "ws_client: %s\n", problem.c_str());
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any other thread starts
}

std::optional<ws::MessageKind> kind_named(std::string_view name) {
    if (name == "text")
        return ws::MessageKind::text;
    if (name == "binary")
        return ws::MessageKind::binary;
    if (name == "ping")
        return ws::MessageKind::ping;
    if (name == "pong")
        return ws::MessageKind::pong;
    if (name == "close")
        return ws::MessageKind::close;
    return std::nullopt;
}

std::string_view kind_name(ws::MessageKind kind) {
    switch (kind) {
        case ws::MessageKind::text:
            return "text";
        case ws::MessageKind::binary:
            return "binary";
        case ws::MessageKind::ping:
            return "ping";
        case ws::MessageKind::pong:
            return "pong";
        case ws::MessageKind::close:
            return "close";
    }
    return "?";
}

// The bytes of --send-sized: printable ASCII, so that text messages are valid UTF-8 as well.
std::uint8_t pattern_byte(std::size_t index) {
    return static_cast<std::uint8_t>('!' + index % 94);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
    if (text.size() % 2 != 0)
        usage("odd number of hex digits");
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < text.size(); at += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(at, 2)), nullptr, 16)));
    }
    return bytes;
}

Outgoing outgoing(std::string_view kind_and_value, bool sized) {
    const auto colon = kind_and_value.find(':');
    if (colon == std::string_view::npos)
        usage("expected KIND:VALUE");
    const auto kind = kind_named(kind_and_value.substr(0, colon));
    if (!kind)
        usage("unknown message kind");
    const auto value = kind_and_value.substr(colon + 1);
    if (!sized)
        return {*kind, unhex(value)};
    std::vector<std::uint8_t> payload(std::stoull(std::string(value)));
    for (std::size_t index = 0; index < payload.size(); ++index)
        payload[index] = pattern_byte(index);
    return {*kind, std::move(payload)};
}

Options parse(int argc, char** argv) {
    if (argc < 2)
        usage("usage: ws_client URL [options]");
    Options options;
    options.url = argv[1];
    for (int index = 2; index < argc; ++index) {
        const std::string_view option = argv[index];
        auto value = [&]() -> std::string_view {
            if (index + 1 >= argc)
                usage("missing value after " + std::string(option));
            return argv[++index];
        };
        if (option == "--send") {
            options.sends.push_back(outgoing(value(), false));
        } else if (option == "--send-sized") {
            options.sends.push_back(outgoing(value(), true));
        } else if (option == "--in-place") {
            options.in_place = true;
        } else if (option == "--echo") {
            options.echo = true;
        } else if (option == "--abandon") {
            options.abandon = true;
        } else if (option == "--messages") {
            options.messages = std::stoull(std::string(value()));
        } else {
            usage("unknown option " + std::string(option));
        }
    }
    return options;
}

std::string describe(const ws::Message& message) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(message.payload.data(), message.payload.size(), digest);
    return std::string(kind_name(message.kind)) + " " + std::to_string(message.payload.size()) +
           " " + hex(digest) + " " + (message.payload.size() <= 4096 ? hex(message.payload) : "-");
}

asio::awaitable<Result<void>> send(ws::Connection& sender, ws::MessageKind kind,
                                   std::span<const std::uint8_t> payload, bool in_place) {
    if (!in_place || kind != ws::MessageKind::binary) {
        co_return co_await sender.send(kind, payload);
    }
    std::vector<std::uint8_t> frame(ws::kMaxClientFrameHeader + payload.size());
    std::ranges::copy(payload, frame.begin() + ws::kMaxClientFrameHeader);
    const Result<bool> sent_whole = sender.start_binary_in_place(frame);
    if (!sent_whole) {
        co_return std::unexpected(sent_whole.error());
    }
    if (*sent_whole) {
        co_return Result<void>();
    }
    co_return co_await sender.finish_send();
}

asio::awaitable<void> short_random_wait(std::mt19937& random) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::microseconds(random() % 501));
    [[maybe_unused]] auto [error] =
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Like the agent's pump: a wait that may lose a race with another one, repeated until the
// receiver has something (a wait also ends after a bounded share of work without a message).
asio::awaitable<Result<std::optional<ws::Message>>> receive(ws::Connection& receiver, bool abandon,
                                                            std::mt19937& random,
                                                            std::size_t& abandoned) {
    while (!receiver.ready()) {
        if (!abandon) {
            co_await receiver.wait_ready();
            continue;
        }
        const auto winner = co_await (receiver.wait_ready() || short_random_wait(random));
        if (winner.index() == 1) {
            ++abandoned;
        }
    }
    co_return receiver.take();
}

asio::awaitable<int> run(Options options) {
    // As the agent reads them: the proxy variables and the TLS files from the environment, so
    // that a test sets them for both alike.
    const net::ConnectOptions connect_options =
        read_settings([](const char* name) { return std::getenv(name); }, ::getpid())
            .session.connect;
    auto connection = co_await ws::connect(options.url, connect_options);
    if (!connection) {
        line("error " + connection.error().render());
        co_return 1;
    }
    line("connected");
    ws::Connection& sender = *connection;
    ws::Connection& receiver = *connection;
    for (const auto& message : options.sends) {
        if (auto sent = co_await send(sender, message.kind, message.payload, options.in_place);
            !sent) {
            line("error " + sent.error().render());
            co_return 1;
        }
    }
    std::mt19937 random(std::random_device{}());
    std::size_t abandoned = 0;
    std::size_t received = 0;
    int status = 0;
    while (!options.messages || received < *options.messages) {
        auto next = co_await receive(receiver, options.abandon, random, abandoned);
        if (!next) {
            line("error " + next.error().render());
            status = 1;
            break;
        }
        if (!*next) {
            line("end");
            break;
        }
        const ws::Message message = **next;
        line(describe(message));
        ++received;
        if (options.echo &&
            (message.kind == ws::MessageKind::text || message.kind == ws::MessageKind::binary)) {
            // The payload view lives until the next receive; the echo is done before it.
            if (auto sent = co_await send(sender, message.kind, message.payload, options.in_place);
                !sent) {
                line("error " + sent.error().render());
                status = 1;
                break;
            }
        }
    }
    if (options.abandon) {
        line("abandoned " + std::to_string(abandoned));
    }
    co_return status;
}

}  // namespace

// A test tool: an exception that escapes ends it loudly, which fails the test that ran it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    asio::io_context context(1);
    int status = 3;
    asio::co_spawn(
        context, run(std::move(options)),
        [&](const std::exception_ptr& thrown, int result) { status = thrown ? 4 : result; });
    context.run();
    return status;
}
