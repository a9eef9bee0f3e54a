#include "app/supervisor.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>

#include "base/printable.hpp"
#include "ws/url_redaction.hpp"

namespace korvex {

namespace {
constexpr std::uint64_t kMaxDelaySeconds = 30;

// "<port>: " or "<host>: " before a failure's text; nothing before a credential's, whose text
// names its file.
std::string failure_place(session::FailureStage stage, const SessionTarget& target) {
    switch (stage) {
        case session::FailureStage::serial:
            return std::string(target.port) + ": ";
        case session::FailureStage::host:
            return ws::redact_url_password(target.host) + ": ";
        case session::FailureStage::credential:
            break;
    }
    return "";
}

constexpr std::string_view kEndedLine = "session ended; reconnecting\u2026\n";

// A failure is an error for the journal, any other end information.
journal::Priority priority_after(const session::HostClosed& /*closed*/) {
    return journal::Priority::info;
}
journal::Priority priority_after(const session::HostRefused& refused) {
    return refused.then ? journal::Priority::error : journal::Priority::info;
}
journal::Priority priority_after(const session::Failed& /*failed*/) {
    return journal::Priority::error;
}

// "<state>; next attempt at HH:MM:SS", in local time.
std::string with_next_attempt(const std::string& state, std::time_t next_attempt) {
    std::tm local{};
    char clock[16] = "?";
    if (::localtime_r(&next_attempt, &local) != nullptr) {
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    }
    return state + "; next attempt at " + clock;
}
}  // namespace

// The operator's words are outside text like the host's: a control character in a path or a key
// (an ESC, a line end) must not steer the terminal or forge a line.
std::string banner_line(std::string_view port, std::uint32_t baud, std::string_view host,
                        std::string_view key) {
    std::string line = "korvex-agent: port=";
    line += printable(port);
    line += " baud=" + std::to_string(baud);
    line += " host=";
    line += printable(ws::redact_url_password(host));
    line += " key=";
    line += printable(key);
    line += '\n';
    return line;
}

std::string outcome_line(const session::HostClosed& /*closed*/, std::uint64_t /*delay_seconds*/) {
    return std::string(kEndedLine);
}
// The host's reason is in the status, and was printed as the host said it.
std::string outcome_line(const session::HostRefused& refused, std::uint64_t delay_seconds) {
    return refused.then ? outcome_line(*refused.then, delay_seconds) : std::string(kEndedLine);
}
std::string outcome_line(const session::Failed& failed, std::uint64_t delay_seconds) {
    // Paths the operator gave (the credentials directory, a CA file) are part of the text; what
    // is printable already stays as it is.
    return "error: " + printable(failed.error.render()) + "; reconnecting in " +
           std::to_string(delay_seconds) + "s\n";
}

std::string outcome_status(const session::HostClosed& /*closed*/, const SessionTarget& /*target*/,
                           std::time_t next_attempt) {
    return with_next_attempt("session ended", next_attempt);
}
// Whatever followed the refusal, the host's reason is what the operator needs.
std::string outcome_status(const session::HostRefused& refused, const SessionTarget& /*target*/,
                           std::time_t next_attempt) {
    return with_next_attempt("error: host error: " + refused.reason, next_attempt);
}
std::string outcome_status(const session::Failed& failed, const SessionTarget& target,
                           std::time_t next_attempt) {
    return with_next_attempt(
        "error: " + failure_place(failed.stage, target) + failed.error.render(), next_attempt);
}

std::uint64_t next_delay(std::uint64_t delay_seconds) {
    return std::min(delay_seconds * 2, kMaxDelaySeconds);
}

asio::awaitable<void> supervise(SessionTarget target, SupervisorHooks hooks) {
    const auto set_status = [&hooks](std::string_view text) {
        if (hooks.status) {
            hooks.status(text);
        }
    };
    std::uint64_t delay = 1;
    for (;;) {
        set_status("connecting");
        const session::SessionEnd end = co_await hooks.run_session();
        // A stop may also come just as a session ends otherwise.
        if (hooks.stopping && hooks.stopping()) {
            co_return;
        }
        const bool stopped = std::visit(
            [&](const auto& how) {
                if constexpr (std::is_same_v<std::decay_t<decltype(how)>, session::Stopped>) {
                    return true;
                } else {
                    hooks.report(outcome_line(how, delay), priority_after(how));
                    const auto next_attempt =
                        std::chrono::system_clock::now() + std::chrono::seconds(delay);
                    set_status(outcome_status(how, target,
                                              std::chrono::system_clock::to_time_t(next_attempt)));
                    return false;
                }
            },
            end);
        if (stopped) {
            co_return;
        }
        co_await hooks.sleep(std::chrono::seconds(delay));
        delay = next_delay(delay);
    }
}

}  // namespace korvex
