/*
 * Checks that an exception thrown in a task, a timer callback or a direct runGuarded call is
 * logged with its tag and goes no further. The log is captured, so the tests can count the lines.
 */
#include "base/guarded_call.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "testing/captured_log.hpp"

namespace cv {
namespace {

// Before, either of these ended the whole test program through std::terminate.
TEST(ThreadBodies, ATaskThatThrowsEndsAndIsLogged) {
  testing::CapturedLog log;
  struct Case {
    std::function<void()> thrower;
    std::string logged;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk gone"); }, "[replica] ended by an exception: disk gone"},
      {[] { throw 42; }, "[replica] ended by an exception of unknown type"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> reached{false};
    Task t = Task::start(
        Context(),
        [&](const Context&) {
          reached = true;
          c.thrower();
        },
        "replica");
    // The log is read only after the join, when the task has ended.
    t.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
  }
}

TEST(ThreadBodies, ATimerCallbackThatThrowsLeavesTheClockRunning) {
  testing::CapturedLog log;
  std::promise<void> laterRan;
  auto bad = systemClock().afterFunc(0s, [] { throw std::logic_error("bad state"); });
  // Due a millisecond after the throwing timer, so its running shows that the clock outlived the
  // exception.
  auto good = systemClock().afterFunc(1ms, [&] { laterRan.set_value(); });
  ASSERT_EQ(laterRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.count("[timer] ended by an exception: bad state"), 1u);
}

TEST(ThreadBodies, RunGuardedSaysWhetherTheBodyCompleted) {
  testing::CapturedLog log;
  int ran = 0;
  EXPECT_TRUE(runGuarded("x", [&] { ++ran; }));
  EXPECT_FALSE(runGuarded("x", [&] {
    ++ran;
    throw std::runtime_error("no");
  }));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(log.count("[x] ended by an exception: no"), 1u);
  // The completed body logged nothing: the one line comes from the second call.
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace cv
