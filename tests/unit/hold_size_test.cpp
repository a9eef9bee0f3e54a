// KORVEX_AGENT_HOLD from the environment: which sizes are taken and as how many bytes, which are
// refused and why.

#include "session/hold_size.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace korvex::session {
namespace {

TEST(hold_size_test, sizes_taken_and_the_bytes_they_hold) {
    struct Row {
        const char* text;
        std::size_t bytes;
    };
    const std::vector<Row> rows = {
        // Empty (an .env file's "KORVEX_AGENT_HOLD=") or zero: no hold, as before; unset too,
        // which the environment table gives without a value to parse (settings_test).
        {"", 0},
        {"0", 0},
        {"0K", 0},
        // Bytes, KiB and MiB, in either case; leading zeros are fine.
        {"1", 1},
        {"65536", 65536},
        {"64K", 64 * 1024},
        {"64k", 64 * 1024},
        {"1M", 1024 * 1024},
        {"2m", 2 * 1024 * 1024},
        {"007K", 7 * 1024},
        // The bound itself, however written.
        {"64M", kMaxHoldSize},
        {"65536K", kMaxHoldSize},
        {"67108864", kMaxHoldSize},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_hold_size(row.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, row.bytes);
    }
}

// The reason follows the setting and its value, which the environment table puts in front,
// made printable (settings_test).
TEST(hold_size_test, values_refused_with_the_reason) {
    const std::vector<const char*> refused = {
        // Past the bound by one byte, one unit, or past any 64-bit number.
        "67108865",
        "65537K",
        "65M",
        "1G",
        "99999999999999999999999K",
        // A unit the agent does not know, or a unit spelt out.
        "64KB",
        "64KiB",
        "2T",
        // A unit alone, a sign, a fraction, white space.
        "K",
        "-1",
        "+64K",
        "1.5M",
        " 64K",
        "64K ",
        "64 K",
        // Words that read as "on" or "off" are not sizes.
        "yes",
        "off",
        // A line break after a good size does not let it through.
        "64K\nerror: x",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const auto parsed = parse_hold_size(text);
        ASSERT_FALSE(parsed) << *parsed;
        EXPECT_EQ(parsed.error(),
                  "is not a size such as 64K: bytes, or K or M after the number, at most 64M");
    }
}

}  // namespace
}  // namespace korvex::session
