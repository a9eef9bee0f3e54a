#include "ws/sha1.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace korvex::ws {
namespace {

std::string hex(const std::array<std::uint8_t, 20>& digest) {
    std::string text;
    for (const std::uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string digest_of(const std::string& text) {
    return hex(sha1(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(Sha1, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        // FIPS 180 examples: empty, one block, a message whose padding needs a second block
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        // lengths around the block's edges: 55 fits one block with its length, 56 does not, 64
        // is a whole block and 65 one byte into the next
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        // a million bytes
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& one : cases) {
        EXPECT_EQ(digest_of(one.input), one.digest) << one.input.size() << " bytes";
    }
}

}  // namespace
}  // namespace korvex::ws
