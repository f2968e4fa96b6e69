#pragma once
// A fixed number of threads that run submitted jobs in order, for blocking calls that
// cannot be interrupted (name lookups). The queue is bounded, so a flood of callers gets a
// refusal instead of an unbounded number of threads; the destructor drops what is still
// queued and joins every thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace cv {

class WorkerPool {
 public:
  // With a non-zero `idleExit`, a thread that found no job for that long ends (joined by the
  // next submit or the destructor), so a burst leaves no threads behind.
  WorkerPool(size_t threads, size_t maxQueued, Duration idleExit = Duration::zero());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false when the queue is full or the pool is stopping. Threads start as
  // work arrives, up to the fixed number. A job that throws is logged and the thread goes on.
  bool submit(std::function<void()> job);

  size_t threadCount();

 private:
  void work(std::list<std::thread>::iterator self);
  void joinFinished();

  const size_t maxThreads_;
  const size_t maxQueued_;
  const Duration idleExit_;
  std::mutex mu_;  // guards queue_, idle_, stopping_, threads_ and finished_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // ended for want of work, not joined yet
};

}  // namespace cv
