/*
 * Checks the Base64 and hex functions against fixed pairs of bytes and text, and that malformed
 * text is refused.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(Base64, RoundTripsAndMatchesKnownVectors) {
  struct Case {
    const char* raw;
    const char* b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.b64);
    EXPECT_EQ(*base64Decode(c.b64), c.raw);
  }
}

TEST(Base64, RejectsMalformedText) {
  // In order: a wrong length, padding before the last group, padding in the second place, a
  // newline, a foreign character and leading padding.
  for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm-v", "=Zm9"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*hexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
}  // namespace cv
