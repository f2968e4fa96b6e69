/*
 * Checks the slot with real threads: the order of two runs, a run that ignores its cancellation,
 * and what the slot counts as running when runs end or throw. Promises make the tests wait for the
 * exact step they need. Where a test takes `mu`, it plays the owner, whose mutex is held during
 * `start` and taken again by the `ended` callback.
 */
#include "features/run_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/captured_log.hpp"

namespace cv::features {
namespace {

using namespace std::chrono_literals;

// The runs write from their own threads, so the list is guarded and `get` gives a copy.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST(RunSlot, ANewRunStartsOnlyAfterThePreviousOneReturned) {
  Journal journal;
  std::promise<void> secondStarted;
  {
    RunSlot slot;
    slot.start("t", [&](const Context& ctx) {
      ctx.wait();
      std::this_thread::sleep_for(30ms);  // a shutdown that takes a while, like a server's grace
      journal.add("first returned");
    }, [](std::uint64_t) {});
    slot.start("t", [&](const Context&) {
      journal.add("second started");
      secondStarted.set_value();
    }, [](std::uint64_t) {});
    // Waits for the second body before the scope ends, since the slot's destructor cancels and
    // joins both runs.
    secondStarted.get_future().wait();
  }
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"first returned", "second started"}));
}

TEST(RunSlot, ARunThatIgnoresCancellationDelaysTheNextOnlyForTheWaitAndIsStillJoined) {
  testing::CapturedLog log;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> stuckReturned{false};
  std::promise<void> secondStarted;
  {
    // A 20 ms wait replaces the default of 6 s, so the test need not sit through the full grace.
    RunSlot slot(20ms);
    slot.start("t", [&](const Context&) {
      released.wait();
      stuckReturned = true;
    }, [](std::uint64_t) {});
    slot.start("t", [&](const Context&) { secondStarted.set_value(); }, [](std::uint64_t) {});
    secondStarted.get_future().wait();
    // The second run is already going while the first is still blocked on `released`, so the start
    // gave up waiting and did not join.
    EXPECT_FALSE(stuckReturned);
    release.set_value();
  }  // the destructor joins the stuck run, which has returned by now
  EXPECT_TRUE(stuckReturned);
  // The log gives whole seconds, and 20 ms cut down to seconds is 0.
  EXPECT_EQ(log.count("[t] previous run still ending after 0s — starting anyway"), 1u) << ::testing::PrintToString(log.lines());
}

TEST(RunSlot, OnlyTheCurrentRunEndingClearsRunning) {
  std::mutex mu;  // stands for the manager's mutex
  RunSlot slot;
  std::promise<std::uint64_t> firstEnded;
  std::uint64_t first = 0;
  {
    std::lock_guard lock(mu);
    // The second `start` happens under the same lock that this callback needs. It gets through
    // because it waits for the body alone, and the callback runs once the lock is free.
    first = slot.start("t", [](const Context& ctx) { ctx.wait(); }, [&](std::uint64_t gen) {
      std::lock_guard l(mu);
      slot.finished(gen);
      firstEnded.set_value(gen);
    });
    slot.start("t", [](const Context& ctx) { ctx.wait(); }, [&](std::uint64_t gen) {
      std::lock_guard l(mu);
      slot.finished(gen);
    });
  }
  EXPECT_EQ(firstEnded.get_future().get(), first);
  // This lock is declared after `slot`, so it is released before the slot's destructor joins the
  // second run, whose callback takes `mu`.
  std::lock_guard lock(mu);
  EXPECT_TRUE(slot.running());  // the replaced run's end leaves the newer one counted
  slot.stop();
  EXPECT_FALSE(slot.running());
}

TEST(RunSlot, ARunThatEndsByItselfOrThrowsIsReportedAndTheSlotStopsCounting) {
  testing::CapturedLog log;
  std::mutex mu;
  RunSlot slot;
  std::promise<void> ended;
  {
    std::lock_guard lock(mu);
    // The exception stays inside the run's thread, and the callback still comes, so a failed run
    // clears the running state just like one that returned.
    slot.start("t", [](const Context&) { throw std::runtime_error("boom"); }, [&](std::uint64_t gen) {
      std::lock_guard l(mu);
      slot.finished(gen);
      ended.set_value();
    });
  }
  ended.get_future().wait();
  std::lock_guard lock(mu);
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(log.count("[t] ended by an exception: boom"), 1u) << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace cv::features
