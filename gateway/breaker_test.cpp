/*
 * Drives the breaker on a manual clock through opening, expiry of the cooldown, reopening and an
 * early close by a success.
 */
#include "gateway/breaker.hpp"

#include <gtest/gtest.h>

#include "base/manual_clock.hpp"
#include "testing/captured_log.hpp"

namespace cv::gateway {
namespace {

using namespace std::chrono_literals;

TEST(TargetBreaker, ThreeFailuresInARowOpenItForThirtySeconds) {
  ManualClock clock;
  TargetBreaker breaker(clock);
  testing::CapturedLog log;
  breaker.fail("openai");
  breaker.fail("openai");
  EXPECT_FALSE(breaker.open("openai"));
  breaker.fail("openai");
  EXPECT_TRUE(breaker.open("openai"));
  EXPECT_FALSE(breaker.open("local:desk"));
  EXPECT_EQ(log.count("[gateway] breaker OPEN for openai (30s cooldown)"), 1u);

  // The deadline itself is already outside the cooldown: still open at 29.999s, closed at exactly
  // 30s.
  clock.advance(30s - 1ms);
  EXPECT_TRUE(breaker.open("openai"));
  clock.advance(1ms);
  EXPECT_FALSE(breaker.open("openai"));

  // The count started again at zero: two more failures do not reopen it, the third does,
  // and the cooldown does not grow.
  breaker.fail("openai");
  breaker.fail("openai");
  EXPECT_FALSE(breaker.open("openai"));
  breaker.fail("openai");
  EXPECT_TRUE(breaker.open("openai"));
  clock.advance(30s);
  EXPECT_FALSE(breaker.open("openai"));
}

TEST(TargetBreaker, ASuccessInBetweenResetsTheCount) {
  ManualClock clock;
  TargetBreaker breaker(clock);
  breaker.fail("local:desk");
  breaker.fail("local:desk");
  // Without this call the next failure would be the third and open the breaker; with it the count
  // runs 1, 2 and only then 3.
  breaker.ok("local:desk");
  breaker.fail("local:desk");
  breaker.fail("local:desk");
  EXPECT_FALSE(breaker.open("local:desk"));
  breaker.fail("local:desk");
  EXPECT_TRUE(breaker.open("local:desk"));
  // Closes the breaker with the clock standing still, so the cooldown is dropped rather than
  // waited out.
  breaker.ok("local:desk");
  EXPECT_FALSE(breaker.open("local:desk"));
}

}  // namespace
}  // namespace cv::gateway
