// Which ends of a session keep the serial port held while the host is away, and what the next
// session says of the bytes the ring had no room for.

#include "session/hold_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::session {
namespace {

TEST(hold_rules_test,
     every_end_on_the_hosts_side_keeps_the_line_and_every_failure_of_the_line_lets_it_go) {
    const Error connection = Error::plain("IO error: Connection reset by peer (os error 104)");
    const auto failed = [](FailureStage stage, const char* text) -> SessionEnd {
        return Failed{stage, Error::plain(text)};
    };
    struct Row {
        const char* what;
        SessionEnd end;
        bool stopping;
        bool held;
    };
    const std::vector<Row> rows = {
        // The host closed, or its stream ended: a host restart, a deploy.
        {"the host's close", HostClosed{}, false, true},
        // The connection failed or was given up, or could not be made: a proxy reload, a flap.
        {"the connection failed", Failed{FailureStage::host, connection}, false, true},
        {"the keep-alive gave up",
         failed(FailureStage::host, "host did not answer a ping within 20 s"), false, true},
        {"the connection was refused",
         failed(FailureStage::host, "IO error: Connection refused (os error 111)"), false, true},
        // The secret could not be read: the line has nothing to do with it.
        {"the credential", failed(FailureStage::credential, "cannot read the credential"), false,
         true},
        // The line itself: unplugged, a failed read or write, settings the driver did not keep
        // (then it was never opened).
        {"the line ended", failed(FailureStage::serial, "serial port closed (EOF)"), false, false},
        {"a failed read", Failed{FailureStage::serial, Error::os(5)}, false, false},
        {"a failed write", failed(FailureStage::serial, "write zero"), false, false},
        {"settings not kept", failed(FailureStage::serial, "Settings did not apply correctly"),
         false, false},
        // The host refused the source: what followed its reason decides, as without one.
        {"the host refused and closed", HostRefused{"wrong secret", std::nullopt}, false, true},
        {"the host refused and the connection failed",
         HostRefused{"wrong secret", Failed{FailureStage::host, connection}}, false, true},
        {"the host refused and the line ended",
         HostRefused{"wrong secret",
                     Failed{FailureStage::serial, Error::plain("serial port closed (EOF)")}},
         false, false},
        // The process stops: no session follows to relay what it would hold.
        {"stopped", Stopped{}, true, false},
        {"the host closed as the process stops", HostClosed{}, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(line_stays_held(row.end, row.stopping), row.held);
    }
}

TEST(hold_rules_test, the_warning_names_the_bytes_dropped_the_bytes_held_and_the_setting) {
    EXPECT_EQ(held_bytes_dropped_warning(65536, 1234, "KORVEX_AGENT_HOLD"),
              "warning: the line held its newest 65536 bytes while the host was away "
              "(KORVEX_AGENT_HOLD); 1234 older bytes were dropped\n");
}

}  // namespace
}  // namespace korvex::session
