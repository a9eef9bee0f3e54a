#include "app/supervisor.hpp"

#include <algorithm>
#include <chrono>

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

std::string outcome_line(const Result<void>& outcome, std::uint64_t delay_seconds) {
    if (outcome) {
        return "session ended; reconnecting\u2026\n";
    }
    // Paths the operator gave (the credentials directory, a CA file) are part of the text; what
    // is printable already stays as it is.
    return "error: " + printable(outcome.error().render()) + "; reconnecting in " +
           std::to_string(delay_seconds) + "s\n";
}

std::string outcome_status(const session::SessionEnd& end, const SessionTarget& target,
                           std::time_t next_attempt) {
    std::string status;
    if (end.host_error) {
        status = "error: host error: " + *end.host_error;
    } else if (!end.outcome) {
        status = "error: " + failure_place(end.failed_stage, target) + end.outcome.error().render();
    } else {
        status = "session ended";
    }
    std::tm local{};
    char clock[16] = "?";
    if (::localtime_r(&next_attempt, &local) != nullptr) {
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    }
    return status + "; next attempt at " + clock;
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
        if (hooks.stopping && hooks.stopping()) {
            co_return;
        }
        hooks.report(outcome_line(end.outcome, delay),
                     end.outcome ? journal::Priority::info : journal::Priority::error);
        const auto next_attempt = std::chrono::system_clock::now() + std::chrono::seconds(delay);
        set_status(outcome_status(end, target, std::chrono::system_clock::to_time_t(next_attempt)));
        co_await hooks.sleep(std::chrono::seconds(delay));
        delay = next_delay(delay);
    }
}

}  // namespace korvex
