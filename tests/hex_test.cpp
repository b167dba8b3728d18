#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/hex.h"

namespace ostrelo {
namespace {

TEST(HexTextTest, LowerCaseTwoDigitsPerByte) {
    std::array<unsigned char, 32> digest{};
    digest[0] = 0x0d;
    digest[1] = 0xa4;
    digest[31] = 0xff;
    const std::string hex = hexText(digest);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 4), "0da4");
    EXPECT_EQ(hex.substr(60), "00ff");
}

TEST(BytesFromHexTest, EitherCaseAndBackAgain) {
    // Read at compilation, as the built-in digest is.
    constexpr auto bytes = bytesFromHex<4>("0dA4fF09");
    EXPECT_EQ(bytes, (std::array<unsigned char, 4>{0x0d, 0xa4, 0xff, 0x09}));
    EXPECT_EQ(hexText(bytes), "0da4ff09");
    EXPECT_ANY_THROW(bytesFromHex<4>("0da4ff0"));    // a digit short
    EXPECT_ANY_THROW(bytesFromHex<4>("0da4ff090"));  // a digit over
    EXPECT_ANY_THROW(bytesFromHex<4>("0da4fg09"));   // not a digit
}

}  // namespace
}  // namespace ostrelo
