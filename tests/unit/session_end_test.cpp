// How the host's last "error" joins the end a session came to.

#include "session/session_end.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvex::session {
namespace {

std::string stage_name(FailureStage stage) {
    switch (stage) {
        case FailureStage::serial:
            return "serial";
        case FailureStage::host:
            return "host";
        case FailureStage::credential:
            return "credential";
    }
    return "?";
}

std::string shown(const Failed& failed) {
    return stage_name(failed.stage) + " " + failed.error.render();
}
std::string shown(const HostClosed& /*closed*/) {
    return "closed";
}
std::string shown(const HostRefused& refused) {
    return "refused " + refused.reason + (refused.then ? ", then " + shown(*refused.then) : "");
}
std::string shown(const Stopped& /*stopped*/) {
    return "stopped";
}

// What an end is, as text, so that a failed row shows which alternative it got.
std::string shown(const SessionEnd& end) {
    return std::visit([](const auto& how) { return shown(how); }, end);
}

TEST(session_end_test, the_hosts_reason_stays_with_its_close_or_the_failure_after_it) {
    const Failed reset{FailureStage::host, Error::plain("reset")};
    struct Row {
        const char* what;
        SessionEnd end;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // The usual refusal: the reason, then the host's close.
        {"closed", HostClosed{}, "refused wrong secret"},
        // The connection broke, or the line ended, instead of the close.
        {"connection failed", reset, "refused wrong secret, then host reset"},
        {"line ended", Failed{FailureStage::serial, Error::plain("serial port closed (EOF)")},
         "refused wrong secret, then serial serial port closed (EOF)"},
        // An earlier reason gives way to the latest; what followed stays.
        {"refused before", HostRefused{"busy", reset}, "refused wrong secret, then host reset"},
        // Nothing is reported after a stop.
        {"stopped", Stopped{}, "stopped"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(shown(after_host_error("wrong secret", row.end)), row.expected);
    }
}

}  // namespace
}  // namespace korvex::session
