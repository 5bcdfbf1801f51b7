// Inputs the fuzz targets in fuzz/ once broke, kept so the ordinary tests guard the fix.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/loopback.hpp"

namespace {

using namespace std::string_literals;

// inet_pton reads only up to a NUL, so a text with one inside was taken for the address in
// front of the NUL: the first case was read as [::12]:0.
TEST(FuzzRegression, SocketAddressWithNulIsRefused) {
    const std::string cases[] = {
        "[::12\0\0` \0\0\x0c_],0.1]:0"s,
        "127.0.0.1\0junk:80"s,
        "[::1\0]:80"s,
        "\0""127.0.0.1:80"s,
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(common::parse_socket_address(text)) << testing::PrintToString(text);
    }
    // The same addresses without the NUL still read.
    EXPECT_TRUE(common::parse_socket_address("127.0.0.1:80"));
    EXPECT_TRUE(common::parse_socket_address("[::1]:80"));
}

}  // namespace
