#include "app/supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvex {
namespace {

using session::FailureStage;

// A session that failed at `stage`.
session::Failed failed(Error error, FailureStage stage = FailureStage::host) {
    return session::Failed{stage, std::move(error)};
}

TEST(supervisor_test, formats_banner_and_outcome_lines) {
    EXPECT_EQ(banner_line("/dev/ttyUSB0", 115200, "ws://127.0.0.1:4000", "pi4-dev-ttyUSB0"),
              "korvex-agent: port=/dev/ttyUSB0 baud=115200 host=ws://127.0.0.1:4000 "
              "key=pi4-dev-ttyUSB0\n");
    // The host URL's password is hidden; the rest of it is shown as typed.
    EXPECT_EQ(banner_line("/dev/ttyS0", 9600, "ws://alice:PASS@h:4000/base", "k"),
              "korvex-agent: port=/dev/ttyS0 baud=9600 host=ws://alice:***@h:4000/base key=k\n");
    EXPECT_EQ(outcome_line(session::HostClosed{}, 8), "session ended; reconnecting\u2026\n");
    EXPECT_EQ(outcome_line(failed(Error{"A", {"B"}}), 1), "error: A: B; reconnecting in 1s\n");
    EXPECT_EQ(
        outcome_line(failed(Error::plain("serial port closed (EOF)"), FailureStage::serial), 30),
        "error: serial port closed (EOF); reconnecting in 30s\n");
    // After the host's refusal the line tells how the session ended; the status gives the reason.
    EXPECT_EQ(outcome_line(session::HostRefused{"wrong secret", std::nullopt}, 2),
              "session ended; reconnecting\u2026\n");
    EXPECT_EQ(outcome_line(session::HostRefused{"wrong secret",
                                                session::Failed{FailureStage::host,
                                                                Error{"IO error: x", {"x"}}}},
                           2),
              "error: IO error: x: x; reconnecting in 2s\n");
}

TEST(supervisor_test, the_operators_words_reach_the_console_escaped) {
    // A port and a key with an ESC and a line end: one line, which steers no terminal.
    EXPECT_EQ(banner_line("/dev/\x1b[2Jtty\nUSB0", 9600, "ws://h\x1b:4000", "k\r\x7f"),
              "korvex-agent: port=/dev/\\u001b[2Jtty\\nUSB0 baud=9600 host=ws://h\\u001b:4000 "
              "key=k\\r\\u007f\n");
    // A credentials directory named so as to forge a line of its own.
    EXPECT_EQ(
        outcome_line(failed(Error::caused_by(
                                "cannot read the credential /run/c\x1b[31m\nerror: forged/secret",
                                Error::plain("Permission denied (os error 13)")),
                            FailureStage::credential),
                     2),
        "error: cannot read the credential /run/c\\u001b[31m\\nerror: forged/secret: "
        "Permission denied (os error 13); reconnecting in 2s\n");
    // Text that is printable already (the host's reason, escaped where it was read) is kept.
    EXPECT_EQ(outcome_line(failed(Error::plain("host said \\u001b and \\n")), 1),
              "error: host said \\u001b and \\n; reconnecting in 1s\n");
}

struct StopSupervisor {};

const SessionTarget kTarget{.port = "/dev/ttyUSB0", .host = "ws://alice:PASS@h:4000"};

// Runs the supervisor over scripted session ends; the sleep records each delay and stops the loop
// once every end has been used.
struct SupervisorRun {
    std::vector<session::SessionEnd> ends;
    std::vector<std::string> lines;
    std::vector<journal::Priority> priorities;  // of each line
    std::vector<std::string> statuses;
    std::vector<long> delays;
    std::size_t sessions = 0;
    // The process is asked to stop during this session (counted from 1), if the test says so.
    std::optional<std::size_t> stopped_in_session;

    void run() {
        asio::io_context io;
        SupervisorHooks hooks{
            .run_session = [this]() -> asio::awaitable<session::SessionEnd> {
                co_return ends.at(sessions++);
            },
            .sleep = [this](std::chrono::seconds delay) -> asio::awaitable<void> {
                delays.push_back(static_cast<long>(delay.count()));
                if (delays.size() == ends.size()) {
                    throw StopSupervisor{};
                }
                co_return;
            },
            .report =
                [this](std::string_view line, journal::Priority priority) {
                    lines.emplace_back(line);
                    priorities.push_back(priority);
                },
            .status = [this](std::string_view text) { statuses.emplace_back(text); },
            .stopping = [this] { return stopped_in_session && sessions >= *stopped_in_session; },
        };
        std::exception_ptr ended;
        bool returned = false;
        asio::co_spawn(io, supervise(kTarget, hooks), [&](const std::exception_ptr& e) {
            ended = e;
            returned = !e;
        });
        io.run();
        // It runs until the ends run out, unless the process stops first.
        const bool stops = stopped_in_session.has_value() ||
                           std::ranges::any_of(ends, [](const session::SessionEnd& end) {
                               return std::holds_alternative<session::Stopped>(end);
                           });
        ASSERT_EQ(returned, stops);
        ASSERT_EQ(static_cast<bool>(ended), !stops);
    }
};

TEST(supervisor_test, back_off_doubles_to_thirty_and_is_never_reset) {
    SupervisorRun run;
    // Successes advance the delay just as failures do.
    for (int i = 0; i < 9; ++i) {
        run.ends.push_back(i % 3 == 0 ? session::SessionEnd(session::HostClosed{})
                                      : failed(Error::plain("gone")));
    }
    run.run();
    EXPECT_EQ(run.delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
    EXPECT_EQ(run.sessions, 9u);
}

TEST(supervisor_test, reports_each_outcome_before_sleeping) {
    SupervisorRun run;
    run.ends = {failed(Error{"IO error: x", {"x"}}), session::HostClosed{},
                // The host refused the source, then closed, or then the connection broke.
                session::HostRefused{"wrong secret", std::nullopt},
                session::HostRefused{"wrong secret",
                                     session::Failed{FailureStage::host, Error::plain("reset")}}};
    run.run();
    EXPECT_EQ(run.lines, (std::vector<std::string>{"error: IO error: x: x; reconnecting in 1s\n",
                                                   "session ended; reconnecting\u2026\n",
                                                   "session ended; reconnecting\u2026\n",
                                                   "error: reset; reconnecting in 8s\n"}));
    // A failure is an error line for the journal, the end of a session information.
    EXPECT_EQ(run.priorities,
              (std::vector<journal::Priority>{journal::Priority::error, journal::Priority::info,
                                              journal::Priority::info, journal::Priority::error}));
}

TEST(supervisor_test, a_session_that_ends_as_the_process_stops_is_the_last_and_is_not_reported) {
    struct Row {
        const char* what;
        session::SessionEnd second;
        std::optional<std::size_t> stopped_in_session;
    };
    const std::vector<Row> rows = {
        // The relay stopped as the process asked.
        {"stopped", session::Stopped{}, 2},
        // The host closed just as the stop came: the process stops all the same.
        {"the host closed as the process stops", session::HostClosed{}, 2},
        // A stopped session is the last even if the process is not seen stopping.
        {"stopped, without the process stopping", session::Stopped{}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SupervisorRun run;
        run.ends = {failed(Error::plain("gone")), row.second, session::HostClosed{}};
        run.stopped_in_session = row.stopped_in_session;
        run.run();
        EXPECT_EQ(run.sessions, 2u);
        EXPECT_EQ(run.lines, (std::vector<std::string>{"error: gone; reconnecting in 1s\n"}));
        EXPECT_EQ(run.delays, (std::vector<long>{1}));
    }
}

TEST(supervisor_test, states_the_outcome_where_it_failed_or_the_hosts_reason_and_the_next_attempt) {
    ::setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): the test has one thread
    ::tzset();
    const std::time_t at = 1'700'000'000;  // 22:13:20 UTC
    struct Case {
        // The ends supervise() reports: all but a stop.
        std::variant<session::HostClosed, session::HostRefused, session::Failed> end;
        SessionTarget target;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // the serial port's failure names the port
        {failed(Error::plain("Permission denied"), FailureStage::serial), kTarget,
         "error: /dev/ttyUSB0: Permission denied; next attempt at 22:13:20"},
        {failed(Error::plain("serial port closed (EOF)"), FailureStage::serial),
         {.port = "/dev/serial/by-id/usb-FTDI", .host = "ws://h"},
         "error: /dev/serial/by-id/usb-FTDI: serial port closed (EOF); next attempt at 22:13:20"},
        // the host's names the host as given, without its password
        {failed(Error{"IO error: x", {"x"}}, FailureStage::host), kTarget,
         "error: ws://alice:***@h:4000: IO error: x: x; next attempt at 22:13:20"},
        {failed(Error::plain("HTTP error: 404 Not Found"), FailureStage::host),
         {.port = "/dev/ttyS0", .host = "wss://korvex.example.com/"},
         "error: wss://korvex.example.com/: HTTP error: 404 Not Found; next attempt at 22:13:20"},
        // a credential's error names its own file
        {failed(Error::plain("cannot read the credential /run/c/secret: Permission denied"),
                FailureStage::credential),
         kTarget,
         "error: cannot read the credential /run/c/secret: Permission denied; next attempt at "
         "22:13:20"},
        // the host closed: no place to name
        {session::HostClosed{}, kTarget, "session ended; next attempt at 22:13:20"},
        // A host that refused the source closes the session without an error of its own; its
        // reason is what the operator needs, also when the connection or the line then broke.
        {session::HostRefused{"wrong secret", std::nullopt}, kTarget,
         "error: host error: wrong secret; next attempt at 22:13:20"},
        {session::HostRefused{"wrong secret",
                              session::Failed{FailureStage::host, Error{"IO error: x", {"x"}}}},
         kTarget, "error: host error: wrong secret; next attempt at 22:13:20"},
        {session::HostRefused{
             "wrong secret",
             session::Failed{FailureStage::serial, Error::plain("serial port closed (EOF)")}},
         kTarget, "error: host error: wrong secret; next attempt at 22:13:20"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            std::visit([&](const auto& how) { return outcome_status(how, c.target, at); }, c.end),
            c.expected);
    }
}

TEST(supervisor_test, states_connecting_then_each_outcome_with_the_hosts_reason_of_that_session) {
    SupervisorRun run;
    // The host refused the second session only.
    run.ends = {failed(Error{"IO error: x", {"x"}}),
                session::HostRefused{"wrong secret", std::nullopt}, session::HostClosed{},
                failed(Error::plain("Permission denied"), FailureStage::serial)};
    run.run();
    ASSERT_EQ(run.statuses.size(), 8u);
    const std::vector<std::string> expected_starts = {
        "connecting", "error: ws://alice:***@h:4000: IO error: x: x; next attempt at ",
        "connecting", "error: host error: wrong secret; next attempt at ",
        "connecting", "session ended; next attempt at ",
        "connecting", "error: /dev/ttyUSB0: Permission denied; next attempt at "};
    for (std::size_t i = 0; i < expected_starts.size(); ++i) {
        EXPECT_TRUE(run.statuses[i].starts_with(expected_starts[i])) << run.statuses[i];
        EXPECT_EQ(run.statuses[i].size(), expected_starts[i].size() + (i % 2 == 1 ? 8 : 0))
            << run.statuses[i];
    }
}

}  // namespace
}  // namespace korvex
