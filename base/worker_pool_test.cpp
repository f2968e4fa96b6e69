/*
 * Runs real pools with jobs that block on a promise, so each case decides when the threads are
 * busy and when they come free. Jobs signal their start through a second promise or a counter,
 * which the test waits for before it relies on the pool's state. Waits on futures give up after
 * ten seconds.
 */
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "testing/captured_log.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsOnAFixedNumberOfThreadsAndRefusesBeyondItsQueue) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocking = [&](std::promise<void>* started) {
    // `started` is copied because the parameter is gone by the time the job runs.
    return [&, started] {
      if (started) started->set_value();
      released.wait_for(10s);
      ++ran;
    };
  };
  {
    WorkerPool pool(2, 2);
    std::promise<void> first, second;
    ASSERT_TRUE(pool.submit(blocking(&first)));
    ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(pool.submit(blocking(&second)));
    // Until the second job has left the queue it would take one of the two places, and the fourth
    // submit would be refused.
    ASSERT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
    // Both threads are busy: two more wait in the queue, the next is refused.
    EXPECT_TRUE(pool.submit(blocking(nullptr)));
    EXPECT_TRUE(pool.submit(blocking(nullptr)));
    EXPECT_FALSE(pool.submit(blocking(nullptr)));
    EXPECT_EQ(pool.threadCount(), 2u);
    release.set_value();
    for (int i = 0; i < 1000 && ran < 4; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran, 4);
  }
  // The destructor joined the threads: nothing of the pool runs on.
  EXPECT_EQ(ran, 4);
}

TEST(WorkerPool, AThrowingJobIsLoggedAndTheThreadGoesOn) {
  testing::CapturedLog log;
  WorkerPool pool(1, 4);
  std::promise<void> after;
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("resolver broke"); }));
  // With a single thread, this job runs only after the guarded call of the throwing one has
  // returned.
  ASSERT_TRUE(pool.submit([&] { after.set_value(); }));
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.count("[pool] ended by an exception: resolver broke"), 1u);
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPool, IdleThreadsEndAndNewWorkStartsThemAgain) {
  WorkerPool pool(4, 16, 50ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(pool.submit([&] {
      ++started;
      released.wait_for(10s);
    }));
  for (int i = 0; i < 1000 && started < 4; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started, 4);
  EXPECT_EQ(pool.threadCount(), 4u);
  release.set_value();
  // The count drops once a thread moves its entry to the finished list; the join comes with the
  // next submit.
  for (int i = 0; i < 1000 && pool.threadCount() > 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threadCount(), 0u);
  std::promise<void> again;
  ASSERT_TRUE(pool.submit([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, DestroyingWaitsForTheRunningJob) {
  std::promise<void> started, release;
  std::atomic<bool> ended{false};
  auto pool = std::make_unique<WorkerPool>(1, 4);
  ASSERT_TRUE(pool->submit([&] {
    started.set_value();
    release.get_future().wait_for(10s);
    ended = true;
  }));
  // The destructor clears the queue, so a job not yet begun would be dropped and `ended` would
  // stay false.
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  std::thread destroyer([&] { pool.reset(); });
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(ended);  // joined, not left running
}

}  // namespace
}  // namespace cv
