#include "session/closing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvex::session {
namespace {

std::optional<std::string> reason_of(const std::optional<ws::ClosePayload>& close) {
    if (!close) {
        return std::nullopt;
    }
    const auto payload = close->payload();
    EXPECT_EQ(payload[0] << 8 | payload[1], ws::kGoingAway);
    return std::string(payload.begin() + 2, payload.end());
}

TEST(closing_test, only_an_end_of_the_agents_own_on_a_working_connection_sends_a_close) {
    const Error eof = Error::plain("serial port closed (EOF)");
    const Error line_error = Error::with_detail("IO error: ", Error::os(5));
    const Error escape = Error::plain("bad \x1b[2J device");
    const Error reset = Error::plain("IO error: Connection reset by peer (os error 104)");
    struct Row {
        SessionEnd end;
        bool connection_open;
        std::optional<std::string> reason;
    };
    const Row rows[] = {
        // The line ended or failed while the connection works: 1001 with the error's text.
        {Failed{FailureStage::serial, eof}, true, "serial port closed (EOF)"},
        {Failed{FailureStage::serial, line_error}, true, line_error.render()},
        // The reason is printable: no control character reaches the host's logs.
        {Failed{FailureStage::serial, escape}, true, "bad \\u001b[2J device"},
        // The host closed: the close reply has gone out already, nothing more is sent.
        {HostClosed{}, true, std::nullopt},
        {HostClosed{}, false, std::nullopt},
        // The connection itself failed (or the host closed it): nothing can be sent.
        {Failed{FailureStage::serial, line_error}, false, std::nullopt},
        {Failed{FailureStage::host, reset}, false, std::nullopt},
        // The host refused the source and closed: its close is answered already.
        {HostRefused{"wrong secret", std::nullopt}, true, std::nullopt},
        // It refused, then the line ended before its close came: the agent's own end.
        {HostRefused{"wrong secret", Failed{FailureStage::serial, eof}}, true,
         "serial port closed (EOF)"},
        {HostRefused{"wrong secret", Failed{FailureStage::host, reset}}, false, std::nullopt},
        // The process stopped the relay: the agent says so, unless the connection is gone.
        {Stopped{}, true, "stopped"},
        {Stopped{}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(reason_of(closing_frame(row.end, row.connection_open)), row.reason);
    }
}

}  // namespace
}  // namespace korvex::session
