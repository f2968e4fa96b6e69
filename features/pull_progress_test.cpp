/*
 * Drives the throttle with a clock that moves only when told to, so the step rule and the
 * quiet-time rule can be checked apart. `sent` feeds in a series of counts and keeps the percents
 * that come out.
 */
#include "features/pull_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/manual_clock.hpp"

namespace cv::features {
namespace {
using namespace std::chrono_literals;

std::vector<int> sent(PullProgressThrottle& t, const std::vector<int64_t>& completed, int64_t total = 100) {
  std::vector<int> out;
  for (int64_t c : completed)
    if (auto p = t.next(c, total)) out.push_back(*p);
  return out;
}

TEST(PullProgressThrottle, SendsEverySecondPercentWithinTheQuietTime) {
  ManualClock clock;
  PullProgressThrottle t(clock);
  std::vector<int64_t> all;
  for (int i = 0; i <= 100; ++i) all.push_back(i);
  std::vector<int> want;
  // The clock stands still, so only the step rule applies: 0 goes out as the first value, 1 is
  // skipped, 2 passes, and so on up to 100.
  for (int i = 0; i <= 100; i += 2) want.push_back(i);
  EXPECT_EQ(sent(t, all), want);
}

TEST(PullProgressThrottle, AStallIsNotSentAgainAndAQuietSmallStepIs) {
  ManualClock clock;
  PullProgressThrottle t(clock);
  EXPECT_EQ(sent(t, {37, 37, 37}), std::vector<int>{37});
  clock.advance(5s);
  EXPECT_EQ(sent(t, {37}), std::vector<int>{});
  EXPECT_EQ(sent(t, {38}), std::vector<int>{38});  // quiet for over 2 s
  EXPECT_EQ(sent(t, {39, 5}), std::vector<int>{});  // a drop within the quiet time waits too
  EXPECT_EQ(sent(t, {1, 1}, 0), std::vector<int>{});  // no total reads as 0, below the last
  clock.advance(3s);
  // 3 s exceed the quiet time, so even the drop from 38 to 0 is sent.
  EXPECT_EQ(sent(t, {1}, 0), std::vector<int>{0});
}

}  // namespace
}  // namespace cv::features
