/*
 * Checks that a sentinel's identity survives wrapping while equal texts alone do not match, and
 * that a Result holds either a value or an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(Error, WrapAddsPrefixAndKeepsSentinelIdentity) {
  const Error disabled = Error::sentinel("mesh disabled by admin");
  Error e = disabled.wrap("register with control plane").wrap("sync");
  EXPECT_EQ(e.message(), "sync: register with control plane: mesh disabled by admin");
  EXPECT_TRUE(e.is(disabled));
  // The cause is the error as it stood after the first wrap, so only "sync" is missing.
  EXPECT_EQ(e.cause()->message(), "register with control plane: mesh disabled by admin");
}

TEST(Error, IdentityIsNotTheText) {
  const Error a = Error::sentinel("same text");
  const Error b = Error::sentinel("same text");
  EXPECT_FALSE(a.is(b));
  EXPECT_FALSE(Error("same text").is(a));
  EXPECT_FALSE(a.is(Error("same text")));  // a plain error has no identity to match
  EXPECT_TRUE(Error::withCause("ai backend down: same text", a).is(a));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2) return fail("odd " + std::to_string(n));
    return n / 2;
  };
  EXPECT_EQ(*half(4), 2);
  // 3 % 2 is 1, so the error takes the value's place.
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd 3");
}

}  // namespace
}  // namespace cv
