/*
 * Checks that bytes become two lowercase hex digits each and that random names do not repeat.
 */
#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(RandomTest, HexHasTwoLowercaseDigitsPerByteAndNamesDiffer) {
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    EXPECT_EQ(platform::hex_of(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(platform::hex_of(""), "");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto hex = platform::random_hex(8);
        ASSERT_TRUE(hex) << hex.error();
        EXPECT_TRUE(std::regex_match(*hex, std::regex("[0-9a-f]{16}"))) << *hex;
        seen.insert(*hex);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
