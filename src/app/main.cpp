#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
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
#include "cli/args.hpp"
#include "cli/identity.hpp"
#include "net/await_tuple.hpp"
#include "service/console.hpp"
#include "service/notify.hpp"
#include "session/line_hold.hpp"
#include "session/session.hpp"
#include "session/stop_request.hpp"
#include "ws/lingering_close.hpp"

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

// What a process that is told to stop gives the device's last words to reach the host, well
// inside a service manager's time-out for stopping.
constexpr std::chrono::seconds kStopLinger{5};

// Ends the process as the signal's default action would, so that whoever started it (a service
// manager, a shell) sees the same end as from a process without a handler.
[[noreturn]] void end_by(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    std::_Exit(128 + signal_number);
}

// Waits for SIGTERM or SIGINT. The first asks the live session to end cleanly: its frames and a
// close frame go out, the main task then gives them kStopLinger and ends by the signal. With no
// session relaying, only a connection still lingering may hold the device's last words: it gets
// the same time. A second signal ends the process at once, by the kernel's default action.
asio::awaitable<void> stop_on_signal(asio::signal_set& signals, session::StopRequest& stop,
                                     int& stopped_by) {
    auto [error, signal_number] = co_await signals.async_wait(kAwaitTuple);
    if (error) {
        co_return;
    }
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    stopped_by = signal_number;
    if (stop.ask()) {
        co_return;
    }
    co_await ws::finish_lingering(kStopLinger);
    end_by(signal_number);
}

// No default will do for the settings refused so, and the environment is not read again: the
// agent refuses to start, as over a rejected command line, before it opens anything.
void refuse_unusable_settings(const AgentSettings& settings) {
    bool refused = false;
    for (const Refusal& refusal : settings.refusals) {
        if (refusal.effect == OnRefused::stop) {
            console::err("error: " + refusal.reason + "\n", console::Priority::error);
            refused = true;
        }
    }
    if (refused) {
        std::_Exit(2);
    }
}

// An agent that refused to start over a setting it can do without would leave the device
// unserved; it says so once and goes on with the default.
void warn_about_refused_settings(const AgentSettings& settings) {
    for (const Refusal& refusal : settings.refusals) {
        if (refusal.effect == OnRefused::warn) {
            console::err("warning: " + refusal.reason + "; using " + refusal.used_instead + "\n",
                         console::Priority::warning);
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
    refuse_unusable_settings(settings);

    const cli::DeviceIdentity identity =
        cli::resolve_identity(args, settings.hostname ? settings.hostname->c_str() : nullptr);
    console::err(banner_line(args.port, args.baud, args.host, identity.key),
                 console::Priority::info);
    warn_about_refused_settings(settings);
    const session::SessionSettings session_setup = session_settings(args, identity, settings);

    const std::string_view notify_socket = settings.notify_socket;
    const auto set_status = [notify_socket](std::string_view text) {
        notify::status(notify_socket, text);
    };
    const auto executor = co_await asio::this_coro::executor;
    session::StopRequest stop;
    // Outlives every session: with the hold on, the port stays open between them.
    session::LineHold hold(settings.hold, settings.hold_setting);
    int stopped_by = SIGTERM;
    asio::signal_set signals(executor, SIGTERM, SIGINT);
    asio::co_spawn(executor, stop_on_signal(signals, stop, stopped_by), asio::detached);
    notify::ready(notify_socket);
    if (settings.watchdog_period) {
        asio::co_spawn(executor, feed_watchdog(notify_socket, *settings.watchdog_period),
                       asio::detached);
    }
    // Named, not a temporary in the co_await: g++ 12 destroys a temporary argument of an awaited
    // coroutine twice once that coroutine returns.
    SupervisorHooks hooks{
        .run_session = [&] { return session::run(session_setup, set_status, stop, hold); },
        .sleep = sleep_for,
        .report = console::err,
        .status = set_status,
        .stopping = [&stop] { return stop.asked(); },
    };
    co_await supervise(SessionTarget{.port = args.port, .host = args.host}, std::move(hooks));
    // Stopped: the last session's close lingers, for a few seconds at most.
    co_await ws::finish_lingering(kStopLinger);
    end_by(stopped_by);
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
        // a name lookup's (net/tcp_dial), only posts its answer to the scheduler, which keeps its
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
