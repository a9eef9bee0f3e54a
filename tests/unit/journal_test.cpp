#include "service/journal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

TEST(journal_test, each_line_carries_the_priority_of_its_kind) {
    struct Case {
        const char* text;
        const char* marked;
    };
    const Case cases[] = {
        // A session that failed, and the command line rejected.
        {"error: serial port closed (EOF); reconnecting in 1s\n",
         "<3>error: serial port closed (EOF); reconnecting in 1s\n"},
        {"host error: wrong secret\n", "<3>host error: wrong secret\n"},
        {"warning: could not enable kernel RS-485 (x)\n",
         "<4>warning: could not enable kernel RS-485 (x)\n"},
        {"session ended; reconnecting\u2026\n", "<6>session ended; reconnecting\u2026\n"},
        // Several lines in one write: each is marked; a text naming an error later in the
        // line is not an error line.
        {"\u2714 Korvex live: device d\n  Watch/share: http://h/error: x\n",
         "<6>\u2714 Korvex live: device d\n<6>  Watch/share: http://h/error: x\n"},
        // Only the exact beginnings count.
        {"errors: 2\nError: x\n", "<6>errors: 2\n<6>Error: x\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool at_line_start = true;
        EXPECT_EQ(journal::with_priorities(c.text, at_line_start), c.marked);
        EXPECT_TRUE(at_line_start);
    }
}

TEST(journal_test, a_line_split_over_writes_is_marked_once) {
    bool at_line_start = true;
    EXPECT_EQ(journal::with_priorities("error: a", at_line_start), "<3>error: a");
    EXPECT_FALSE(at_line_start);
    EXPECT_EQ(journal::with_priorities("b\nwarning: c", at_line_start), "b\n<4>warning: c");
    EXPECT_EQ(journal::with_priorities("\n", at_line_start), "\n");
    EXPECT_TRUE(at_line_start);
}

TEST(journal_test, journal_stream_names_one_device_and_inode) {
    EXPECT_TRUE(journal::names_stream("8:1234", 8, 1234));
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
