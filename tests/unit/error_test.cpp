/*
 * Checks how an Error turns into one line of text, with the message first and then each cause in
 * order, joined by ": ".
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvex {
namespace {

TEST(error_test, renders_message_then_every_cause) {
    EXPECT_EQ(Error::plain("serial port closed (EOF)").render(), "serial port closed (EOF)");
    EXPECT_EQ((Error{"A", {"B"}}).render(), "A: B");
    EXPECT_EQ((Error{"A", {"B", "C"}}).render(), "A: B: C");
}

// The numbers are those of Linux, where ECONNREFUSED is 111 and EPIPE is 32.
TEST(error_test, os_errors_carry_description_and_number) {
    EXPECT_EQ(os_description(ENOENT), "No such file or directory");
    EXPECT_EQ(Error::os(ECONNREFUSED).render(), "Connection refused (os error 111)");
    EXPECT_EQ(Error::os(EPIPE).render(), "Broken pipe (os error 32)");
}

TEST(error_test, detail_is_repeated_as_first_cause) {
    const Error refused = Error::with_detail("IO error: ", Error::os(ECONNREFUSED));
    EXPECT_EQ(refused.render(),
              "IO error: Connection refused (os error 111): Connection refused (os error 111)");

    // A detail with a cause of its own keeps it as the next link.
    const Error nested =
        Error::with_detail("WebSocket protocol error: ", Error{"bad head", {"why"}});
    // Just the detail's own message is joined to the prefix, so "bad head" appears twice and "why"
    // once, at the end.
    EXPECT_EQ(nested.render(), "WebSocket protocol error: bad head: bad head: why");
}

}  // namespace
}  // namespace korvex
