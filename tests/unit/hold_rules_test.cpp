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
    struct Row {
        const char* what;
        Result<void> outcome;
        FailureStage stage;
        bool stopping;
        bool held;
    };
    const std::vector<Row> rows = {
        // The host closed, or its stream ended: a host restart, a deploy.
        {"the host's close", Result<void>(), FailureStage::host, false, true},
        // The connection failed or was given up, or could not be made: a proxy reload, a flap.
        {"the connection failed", std::unexpected(connection), FailureStage::host, false, true},
        {"the keep-alive gave up",
         std::unexpected(Error::plain("host did not answer a ping within 20 s")),
         FailureStage::host, false, true},
        {"the connection was refused",
         std::unexpected(Error::plain("IO error: Connection refused (os error 111)")),
         FailureStage::host, false, true},
        // The secret could not be read: the line has nothing to do with it.
        {"the credential", std::unexpected(Error::plain("cannot read the credential")),
         FailureStage::credential, false, true},
        // The line itself: unplugged, a failed read or write, settings the driver did not keep
        // (then it was never opened).
        {"the line ended", std::unexpected(Error::plain("serial port closed (EOF)")),
         FailureStage::serial, false, false},
        {"a failed read", std::unexpected(Error::os(5)), FailureStage::serial, false, false},
        {"a failed write", std::unexpected(Error::plain("write zero")), FailureStage::serial, false,
         false},
        {"settings not kept", std::unexpected(Error::plain("Settings did not apply correctly")),
         FailureStage::serial, false, false},
        // The process stops: no session follows to relay what it would hold.
        {"stopped", std::unexpected(Error::plain("stopped")), FailureStage::host, true, false},
        {"the host closed as the process stops", Result<void>(), FailureStage::host, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(line_stays_held(row.outcome, row.stage, row.stopping), row.held);
    }
}

TEST(hold_rules_test, the_warning_names_the_bytes_dropped_the_bytes_held_and_the_setting) {
    EXPECT_EQ(held_bytes_dropped_warning(65536, 1234, "KORVEX_AGENT_HOLD"),
              "warning: the line held its newest 65536 bytes while the host was away "
              "(KORVEX_AGENT_HOLD); 1234 older bytes were dropped\n");
}

}  // namespace
}  // namespace korvex::session
