// The ring that holds the line's bytes while the host is away: what a session takes out of it,
// in which order, and what it counts as dropped.

#include "session/hold_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::session {
namespace {

// Reads `bytes` into the ring as the line's reader does: into space(), a piece at a time, each
// piece at most `read_size`.
void read_in(HoldRing& ring, std::string_view bytes, std::size_t read_size) {
    while (!bytes.empty()) {
        const std::span<std::uint8_t> space = ring.space();
        ASSERT_FALSE(space.empty());
        const std::size_t count = std::min({space.size(), bytes.size(), read_size});
        std::copy_n(bytes.begin(), count, space.begin());
        ring.commit(count);
        bytes.remove_prefix(count);
    }
}

// A pattern in which every byte's place shows: a byte dropped or moved changes the text.
std::string numbered(std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t at = from; at < to; ++at) {
        text += static_cast<char>('a' + at % 23);
    }
    return text;
}

// One step of a case: the line brings `arrive` bytes in reads of at most `read_size`, or a
// session takes up to `take` bytes in one read.
struct Step {
    std::size_t arrive = 0;
    std::size_t read_size = 4096;
    std::size_t take = 0;
};

// Each step against the plain rule: the ring holds the newest `capacity` bytes of what arrived
// and was not taken yet, gives them oldest first, and counts every byte that made way.
TEST(hold_ring_test, holds_the_newest_bytes_gives_them_in_order_and_counts_the_dropped) {
    struct Row {
        const char* what;
        std::size_t capacity;
        std::vector<Step> steps;
    };
    const std::vector<Row> rows = {
        {"less than it holds", 10, {{.arrive = 4}, {.take = 4096}}},
        {"exactly what it holds", 10, {{.arrive = 10}, {.take = 4096}}},
        {"one byte more: the oldest goes", 10, {{.arrive = 11}, {.take = 4096}}},
        {"many times over, in small reads", 10, {{.arrive = 97, .read_size = 3}, {.take = 4096}}},
        {"many times over, in one large read", 10, {{.arrive = 97}, {.take = 4096}}},
        {"taken in small reads across the wrap",
         10,
         {{.arrive = 17, .read_size = 4}, {.take = 3}, {.take = 3}, {.take = 3}, {.take = 3}}},
        {"a session takes part, the next hold adds behind the rest",
         10,
         {{.arrive = 7}, {.take = 3}, {.arrive = 5, .read_size = 2}, {.take = 4096}}},
        {"a partial take, then an overflow that drops the rest first",
         8,
         {{.arrive = 8}, {.take = 5}, {.arrive = 20, .read_size = 3}, {.take = 2}, {.take = 9}}},
        {"a one-byte ring", 1, {{.arrive = 5}, {.take = 1}, {.arrive = 2}, {.take = 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HoldRing ring(row.capacity);
        std::string held;  // what the rule says the ring holds
        std::size_t arrived = 0;
        for (const Step& step : row.steps) {
            if (step.arrive > 0) {
                const std::string bytes = numbered(arrived, arrived + step.arrive);
                arrived += step.arrive;
                read_in(ring, bytes, step.read_size);
                held += bytes;
                const std::size_t dropped = held.size() - std::min(held.size(), row.capacity);
                held.erase(0, dropped);
                EXPECT_EQ(ring.take_dropped(), dropped);
                EXPECT_EQ(ring.take_dropped(), 0U) << "the count starts again once told";
            }
            if (step.take > 0) {
                std::vector<std::uint8_t> buffer(step.take);
                const std::size_t count = ring.take(buffer);
                const std::string expected = held.substr(0, step.take);
                EXPECT_EQ(std::string(buffer.begin(),
                                      buffer.begin() + static_cast<std::ptrdiff_t>(count)),
                          expected);
                held.erase(0, count);
            }
            EXPECT_EQ(ring.size(), held.size());
            EXPECT_EQ(ring.empty(), held.empty());
        }
    }
}

}  // namespace
}  // namespace korvex::session
