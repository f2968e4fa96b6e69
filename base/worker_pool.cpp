#include "base/worker_pool.hpp"

#include "base/guarded_call.hpp"
#include "base/log.hpp"

namespace cv {

WorkerPool::WorkerPool(size_t threads, size_t maxQueued) : maxThreads_(threads), maxQueued_(maxQueued) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= maxQueued_) return false;
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // The threads already running take the job; with none, it waits for the next start.
      CV_LOG("[pool] cannot start a worker thread: {}", e.what());
    }
  }
  wake_.notify_one();
  return true;
}

size_t WorkerPool::threadCount() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    runGuarded("pool", job);
    job = nullptr;  // what the job captured goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace cv
