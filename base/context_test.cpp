/*
 * Tests the cancellation, deadlines and hooks of Context, then Task, which runs a function on its
 * own thread with a context. Most deadlines use a ManualClock, where time moves only through
 * advance(). Several tests with two threads first wait for a sign from the other one, such as a
 * flag or a registered timer, so that the step under test does not come too early.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/manual_clock.hpp"
#include "base/task.hpp"

namespace cv {
namespace {

TEST(Context, CancelEndsDescendantsButNotParent) {
  Context root;
  Context mid = root.child();
  Context leaf = mid.child();
  mid.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(mid.done());
  EXPECT_TRUE(leaf.done());
  EXPECT_TRUE(leaf.err().is(errCanceled()));
  EXPECT_EQ(leaf.err().message(), "context canceled");
  // A child of an ended context starts ended.
  EXPECT_TRUE(leaf.child().done());
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  Context root;
  Context ctx = root.withTimeout(30s, clock);
  // At 29 of 30 seconds the context still runs; reaching the deadline exactly is enough to end it.
  clock.advance(29s);
  EXPECT_FALSE(ctx.done());
  clock.advance(1s);
  ASSERT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().is(errDeadlineExceeded()));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_FALSE(root.done());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  ManualClock clock;
  Context parent = Context().withTimeout(5s, clock);
  // Keeps the inherited 5s deadline and gets no timer of its own; the parent's end reaches it.
  Context later = parent.withTimeout(60s, clock);
  clock.advance(5s);
  EXPECT_TRUE(later.done());
  EXPECT_TRUE(later.err().is(errDeadlineExceeded()));
}

TEST(Context, HookRunsOnceAndAtOnceWhenAlreadyEnded) {
  Context ctx;
  std::atomic<int> calls = 0;
  CancelHook hook = ctx.onCancel([&] { calls++; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  // Runs the function inside onCancel, so the count is already 2 when the call returns.
  CancelHook late = ctx.onCancel([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, RemovedHookNeverRuns) {
  Context ctx;
  bool ran = false;
  { CancelHook hook = ctx.onCancel([&] { ran = true; }); }
  ctx.cancel();
  EXPECT_FALSE(ran);
}

// Removing a hook destroys what it captured; that may end a context tied to the same lock.
TEST(Context, RemovingAHookWhoseCapturesEndAChildDoesNotDeadlock) {
  Context ctx;
  CancelHook hook;
  {
    Context sub = ctx.child();
    // Once the block ends, this copy alone keeps `sub` alive. Its destruction locks ctx's mutex,
    // so a reset() that destroyed the hook under that mutex would lock it twice on one thread.
    hook = ctx.onCancel([sub] { sub.cancel(); });
  }
  hook.reset();  // drops the last reference to `sub`, whose state leaves ctx's children
  ctx.cancel();
  EXPECT_TRUE(ctx.done());
}

TEST(Context, HookRemovalWaitsForARunningHook) {
  Context ctx;
  std::atomic<bool> inHook = false, finished = false;
  auto hook = std::make_unique<CancelHook>(ctx.onCancel([&] {
    inHook = true;
    // Long enough for a reset() that did not wait to return while finished is still false.
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([&] { ctx.cancel(); });
  while (!inHook) std::this_thread::yield();
  hook.reset();  // must not return while the hook still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, SleepForEndsEarlyOnCancel) {
  ManualClock clock;
  Context ctx;
  std::atomic<int> result = -1;
  std::thread sleeper([&] { result = sleepFor(ctx, 30min, clock) ? 1 : 0; });
  // Makes the cancel come after sleepFor has registered its timer.
  ASSERT_TRUE(clock.waitForTimers(1));
  ctx.cancel();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.pendingTimers(), 0u);  // the sleep's timer is gone with it
}

TEST(Context, SleepForCompletesWhenTimeAdvances) {
  ManualClock clock;
  Context ctx;
  std::atomic<int> result = -1;
  std::thread sleeper([&] { result = sleepFor(ctx, 30s, clock) ? 1 : 0; });
  // If time moved before the timer existed, the deadline would lie 30s beyond the new time and the
  // sleeper would never wake.
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(30s);
  sleeper.join();
  EXPECT_EQ(result, 1);
}

TEST(Context, RealDeadlineEndsAWait) {
  Context ctx = Context().withTimeout(20ms);
  // The 10s are only an upper limit; the 20ms deadline should end the wait long before.
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_TRUE(ctx.err().is(errDeadlineExceeded()));
}

TEST(Task, StopCancelsAndJoins) {
  std::atomic<bool> sawCancel = false;
  Task t = Task::start(Context(), [&](const Context& ctx) {
    ctx.wait();
    sawCancel = ctx.err().is(errCanceled());
  });
  EXPECT_TRUE(t.running());
  // stop() joins the thread, so sawCancel has its final value when it returns.
  t.stop();
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(t.running());
}

TEST(Task, ParentCancelReachesTask) {
  Context parent;
  std::atomic<bool> ended = false;
  Task t = Task::start(parent, [&](const Context& ctx) {
    ctx.wait();
    ended = true;
  });
  parent.cancel();
  t.join();
  EXPECT_TRUE(ended);
}

TEST(Task, ATaskMayStopItself) {
  // Shared with the function itself, so the Task outlives the call to stop() made from inside it.
  auto holder = std::make_shared<Task>();
  std::promise<void> go, stopped;
  *holder = Task::start(Context(), [&, holder](const Context& ctx) {
    // Waits until the assignment to *holder is complete; before that, holder would still be an
    // empty Task. The limit keeps a failed test from hanging.
    go.get_future().wait_for(std::chrono::seconds(10));
    holder->stop();  // its own thread: handed to the joiner instead of joined here
    EXPECT_TRUE(ctx.done());
    EXPECT_FALSE(holder->running());
    stopped.set_value();
  });
  go.set_value();
  ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace cv
