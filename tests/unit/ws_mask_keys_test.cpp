#include "ws/mask_keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvex::ws {
namespace {

TEST(mask_keys_test, every_key_is_fresh_across_batch_refills) {
    MaskKeys keys;
    std::vector<MaskKey> drawn;
    // Three batches and then some: the refills must hand out new random keys, not the wiped ones.
    for (int i = 0; i < 3 * 256 + 10; ++i) {
        const Result<MaskKey> key = keys.next();
        ASSERT_TRUE(key) << key.error().render();
        drawn.push_back(*key);
    }
    const MaskKey zero{};
    int zero_keys = 0;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        zero_keys += drawn[i] == zero ? 1 : 0;
        if (i > 0) {
            // Two equal 32-bit random keys in a row: about one chance in four billion.
            EXPECT_NE(drawn[i], drawn[i - 1]) << "key " << i;
        }
    }
    EXPECT_LE(zero_keys, 1);
}

}  // namespace
}  // namespace korvex::ws
