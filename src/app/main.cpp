#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "app/settings.hpp"
#include "app/supervisor.hpp"
#include "base/error.hpp"
#include "base/printable.hpp"
#include "cli/args.hpp"
#include "cli/identity.hpp"
#include "service/console.hpp"
#include "service/notify.hpp"
#include "session/session.hpp"
#include "ws/keep_alive.hpp"

namespace {

using namespace korvex;

// A closed standard descriptor would otherwise be handed to the serial device or a socket, and
// console lines would land there.
void reopen_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            std::abort();
        }
    }
}

asio::awaitable<void> sleep_for(std::chrono::seconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Tells the service manager's watchdog, every period, that this loop still turns: the timer
// runs on the loop that relays, so a stuck relay stops the messages and the manager restarts
// the agent.
asio::awaitable<void> feed_watchdog(std::string_view notify_socket,
                                    std::chrono::microseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        notify::watchdog(notify_socket);
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> main_task(int argc, char** argv, const AgentSettings& settings) {
    const std::vector<std::string_view> arguments(argv, argv + argc);
    auto parsed = cli::parse_args(arguments);
    if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
        if (exit->status == 0) {
            console::out(exit->text, console::Priority::info);
        } else {
            console::err(exit->text, console::Priority::error);
        }
        std::_Exit(exit->status);
    }
    const auto& [args, secrets] = std::get<cli::Parsed>(parsed);
    cli::scrub_secrets(std::span<char*>(argv, static_cast<std::size_t>(argc)), secrets);

    const cli::DeviceIdentity identity =
        cli::resolve_identity(args, settings.hostname ? settings.hostname->c_str() : nullptr);
    console::err(banner_line(args.port, args.baud, args.host, identity.key),
                 console::Priority::info);
    if (!settings.ping_interval) {
        // An agent that refused to start over a setting it can do without would leave the
        // device unserved; it says so once and goes on with the default.
        // The refused value is shown as written, its control characters escaped.
        console::err("warning: " + printable(settings.ping_interval.error()) + "; using " +
                         std::to_string(ws::kDefaultPingInterval.count()) + "\n",
                     console::Priority::warning);
    }
    const session::SessionSettings session_setup = session_settings(args, identity, settings);

    const std::string_view notify_socket = settings.notify_socket;
    const auto set_status = [notify_socket](std::string_view text) {
        notify::status(notify_socket, text);
    };
    notify::ready(notify_socket);
    if (settings.watchdog_period) {
        asio::co_spawn(co_await asio::this_coro::executor,
                       feed_watchdog(notify_socket, *settings.watchdog_period), asio::detached);
    }
    co_await supervise(SessionTarget{.port = args.port, .host = args.host},
                       SupervisorHooks{
                           .run_session = [&] { return session::run(session_setup, set_status); },
                           .sleep = sleep_for,
                           .report = console::err,
                           .status = set_status,
                       });
}

}  // namespace

// What may still escape (out of memory) ends the process through std::terminate, which the
// service manager sees as a crash and restarts.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    reopen_closed_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    // The process environment, read once: every layer is given what it uses from here (only
    // default_trust asks for SSL_CERT_FILE itself, beside OpenSSL; see src/README.md).
    const AgentSettings settings =
        read_settings([](const char* name) { return std::getenv(name); }, ::getpid());
    console::attach_journal(settings.journal_stream);

    std::optional<asio::io_context> runtime;
    try {
        // One thread: all of the agent's work is one chain of steps on the main thread. The
        // reactor therefore drops its per-descriptor locks (several lock/unlock pairs per frame):
        // every socket, descriptor and timer is used on this thread only. The one other thread,
        // a name lookup's (ws/tcp_dial), only posts its answer to the scheduler, which keeps its
        // lock, and touches no descriptor.
        runtime.emplace(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
        // Asio sets up its reactor (epoll, eventfd, timerfd) only when the first timer or
        // descriptor needs it; a timer makes it happen here, so a machine that cannot run the
        // agent says so before the command line is even read.
        const asio::steady_timer reactor_set_up(*runtime);
    } catch (const std::system_error& failure) {
        console::fatal("Failed building the Runtime: " + os_error_text(failure.code().value()));
    }

    asio::co_spawn(*runtime, main_task(argc, argv, settings), [](const std::exception_ptr& thrown) {
        if (!thrown) {
            return;
        }
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& failure) {
            console::fatal(failure.what());
        }
    });
    runtime->run();
    console::fatal("the main task ended");
}
