#include "base/flight_board.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace cv {
namespace {

using namespace std::chrono_literals;

// Many callers miss at once: one flies, the rest return only after it landed, and none of
// them flies in the meantime.
TEST(FlightBoard, CallersForOneKeyWaitForTheFlightInTheAir) {
  FlightBoard board;
  Context ctx;
  auto first = board.takeOffOrWait(ctx, "key");
  ASSERT_TRUE(first.flying());

  std::atomic<bool> landed{false};
  std::atomic<int> flew{0}, returnedEarly{0}, done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      auto f = board.takeOffOrWait(ctx, "key");
      if (f.flying()) ++flew;
      if (!landed) ++returnedEarly;
      ++done;
    });
  // Another key is not held up by this one.
  EXPECT_TRUE(board.takeOffOrWait(ctx, "other").flying());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.load(), 0) << "a waiter returned while the flight was in the air";
  landed = true;
  { auto gone = std::move(first); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(flew.load(), 0);
  EXPECT_EQ(returnedEarly.load(), 0);
  EXPECT_EQ(done.load(), 8);
  // With nothing in the air, the next caller flies again.
  EXPECT_TRUE(board.takeOffOrWait(ctx, "key").flying());
}

TEST(FlightBoard, AWaiterWhoseContextEndsStopsWaiting) {
  FlightBoard board;
  auto first = board.takeOffOrWait(Context::background(), "key");
  ASSERT_TRUE(first.flying());
  Context ctx;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    auto f = board.takeOffOrWait(ctx, "key");
    EXPECT_FALSE(f.flying());
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  ctx.cancel();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(first.flying()) << "the first caller's flight is untouched";
}

}  // namespace
}  // namespace cv
