// The relay's decisions while one side is slow, as a table of what the pump knows.

#include "session/relay_rules.hpp"

#include <gtest/gtest.h>

namespace korvex::session {
namespace {

TEST(relay_rules_test, a_host_message_is_taken_when_nothing_waits_or_it_fits_in_the_queue) {
    struct Row {
        const char* what;
        bool line_waits;
        std::size_t queued_behind;
        std::size_t size;
        bool taken;
    };
    const Row rows[] = {
        {"nothing waits for the line: any size", false, 0, 64 * 1024 * 1024, true},
        {"the line is stalled, the queue is empty, a small message", true, 0, 10, true},
        {"it fills the queue exactly", true, kQueuedBehindLimit - 10, 10, true},
        {"one byte over", true, kQueuedBehindLimit - 10, 11, false},
        {"a message larger than the queue waits for the line", true, 0, kQueuedBehindLimit + 1,
         false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(may_take_host_message(row.line_waits, row.queued_behind, row.size), row.taken)
            << row.what;
    }
}

TEST(relay_rules_test, the_host_is_read_unless_a_message_waits_that_is_not_taken) {
    EXPECT_EQ(host_watch(false, false), HostWatch::read);     // nothing arrived
    EXPECT_EQ(host_watch(true, true), HostWatch::read);       // taken next
    EXPECT_EQ(host_watch(true, false), HostWatch::end_only);  // held back: TCP does the rest
}

TEST(relay_rules_test, the_line_is_read_when_its_buffer_is_free_and_it_may_have_bytes) {
    struct Row {
        const char* what;
        bool sending, line_waits, may_have_bytes, read;
    };
    const Row rows[] = {
        {"idle", false, false, false, true},
        {"a frame is being sent", true, false, true, false},
        {"host bytes wait and the line had none", false, true, false, false},
        {"host bytes wait and the line woke readable", false, true, true, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(may_read_line(row.sending, row.line_waits, row.may_have_bytes), row.read)
            << row.what;
    }
}

}  // namespace
}  // namespace korvex::session
