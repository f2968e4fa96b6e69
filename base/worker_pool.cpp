#include "base/worker_pool.hpp"

#include "base/guarded_call.hpp"
#include "base/log.hpp"

namespace cv {

WorkerPool::WorkerPool(size_t threads, size_t maxQueued, Duration idleExit)
    : maxThreads_(threads), maxQueued_(maxQueued), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& t : finished_) t.join();
}

bool WorkerPool::submit(std::function<void()> job) {
  joinFinished();
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= maxQueued_) return false;
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
    try {
      // The thread takes the lock before it looks at its own entry, so the entry is set by then.
      auto self = threads_.emplace(threads_.end());
      try {
        *self = std::thread([this, self] { work(self); });
      } catch (...) {
        threads_.erase(self);
        throw;
      }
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

void WorkerPool::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    auto ready = [&] { return stopping_ || !queue_.empty(); };
    bool woken = true;
    if (idleExit_ > Duration::zero()) woken = wake_.wait_for(lock, idleExit_, ready);
    else wake_.wait(lock, ready);
    --idle_;
    if (stopping_) return;
    if (!woken) {
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    runGuarded("pool", job);
    job = nullptr;  // what the job captured goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace cv
