#pragma once
// A fixed number of threads that run submitted jobs in order, for blocking calls that
// cannot be interrupted (name lookups). The queue is bounded, so a flood of callers gets a
// refusal instead of an unbounded number of threads; the destructor drops what is still
// queued and joins every thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cv {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false when the queue is full or the pool is stopping. Threads start as
  // work arrives, up to the fixed number. A job that throws is logged and the thread goes on.
  bool submit(std::function<void()> job);

  size_t threadCount();

 private:
  void work();

  const size_t maxThreads_;
  const size_t maxQueued_;
  std::mutex mu_;  // guards queue_, idle_, stopping_ and threads_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace cv
