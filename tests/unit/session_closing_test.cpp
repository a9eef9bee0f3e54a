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
    struct Row {
        Result<void> outcome;
        bool connection_open;
        std::optional<std::string> reason;
    };
    const Row rows[] = {
        // The line ended or failed while the connection works: 1001 with the error's text.
        {std::unexpected(eof), true, "serial port closed (EOF)"},
        {std::unexpected(line_error), true, line_error.render()},
        // The reason is printable: no control character reaches the host's logs.
        {std::unexpected(escape), true, "bad \\u001b[2J device"},
        // The host closed: the close reply has gone out already, nothing more is sent.
        {Result<void>(), true, std::nullopt},
        {Result<void>(), false, std::nullopt},
        // The connection itself failed (or the host closed it): nothing can be sent.
        {std::unexpected(line_error), false, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(reason_of(closing_frame(row.outcome, row.connection_open)), row.reason);
    }
}

}  // namespace
}  // namespace korvex::session
