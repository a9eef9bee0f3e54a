/*
 * Checks two helpers for log output: one puts a "<n>" priority mark at the start of each line of a
 * text, the other tells whether a "device:inode" string names a given file. The marking helper
 * keeps no state of its own. The caller owns a flag that says whether the next byte starts a line,
 * and hands the same flag to successive writes.
 */
#include "service/journal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

TEST(journal_test, each_line_a_text_starts_carries_the_writers_priority) {
    using journal::Priority;
    struct Case {
        const char* text;
        Priority priority;
        const char* marked;
    };
    const Case cases[] = {
        // A session that failed, the host's error, a warning and an ordinary line.
        {"error: serial port closed (EOF); reconnecting in 1s\n", Priority::error,
         "<3>error: serial port closed (EOF); reconnecting in 1s\n"},
        {"host error: wrong secret\n", Priority::error, "<3>host error: wrong secret\n"},
        {"warning: could not enable kernel RS-485 (x)\n", Priority::warning,
         "<4>warning: could not enable kernel RS-485 (x)\n"},
        {"session ended; reconnecting\u2026\n", Priority::info,
         "<6>session ended; reconnecting\u2026\n"},
        // Several lines in one write: each is marked, whatever its words; the priority is the
        // writer's, not read from the text.
        {"\u2714 Korvex live: device d\n  Watch/share: http://h/error: x\n", Priority::info,
         "<6>\u2714 Korvex live: device d\n<6>  Watch/share: http://h/error: x\n"},
        {"error: x\n\nUsage: y\n", Priority::error, "<3>error: x\n<3>\n<3>Usage: y\n"},
        {"errors: 2\n", Priority::info, "<6>errors: 2\n"},
        {"", Priority::error, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh flag for each case, so nothing carries over from the case before. The empty text
        // shows that a mark needs at least one byte to follow it.
        bool at_line_start = true;
        EXPECT_EQ(journal::with_priority(c.text, c.priority, at_line_start), c.marked);
        EXPECT_TRUE(at_line_start);
    }
}

TEST(journal_test, a_line_split_over_writes_is_marked_once) {
    using journal::Priority;
    bool at_line_start = true;
    EXPECT_EQ(journal::with_priority("error: a", Priority::error, at_line_start), "<3>error: a");
    EXPECT_FALSE(at_line_start);
    // "b" continues the line opened above and gets no mark. The line after the break takes <4>,
    // the priority of this write.
    EXPECT_EQ(journal::with_priority("b\nwarning: c", Priority::warning, at_line_start),
              "b\n<4>warning: c");
    // This newline only closes the line "warning: c". With the flag true it would be an empty line
    // with its own mark, like the "<3>\n" above.
    EXPECT_EQ(journal::with_priority("\n", Priority::info, at_line_start), "\n");
    EXPECT_TRUE(at_line_start);
}

TEST(journal_test, journal_stream_names_one_device_and_inode) {
    EXPECT_TRUE(journal::names_stream("8:1234", 8, 1234));
    // The inode here is 2^64 - 1, the largest 64-bit value, so it must not pass through a narrower
    // or signed type.
    EXPECT_TRUE(journal::names_stream("0:18446744073709551615", 0, 18446744073709551615ULL));
    // Another file, and values that are not "<decimal>:<decimal>".
    for (const char* value : {"8:1235", "9:1234", "8", "8:", ":1234", "8:1234x", " 8:1234",
                              "8:+1234", "8:-1", "", "8:1234:5", "99999999999999999999:1234"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(journal::names_stream(value, 8, 1234));
    }
}

}  // namespace
}  // namespace korvex
