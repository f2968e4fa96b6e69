#include "base/task.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace cv::detail {
namespace {

// Threads of tasks that stopped themselves, joined as they finish.
class Joiner {
 public:
  ~Joiner() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(std::jthread t) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(t));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    changed_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || !pending_.empty(); });
      if (pending_.empty()) return;  // quitting with nothing left
      std::jthread t = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      t.join();  // the task has returned from its body; this waits for its last steps
      lock.lock();
    }
  }

  std::mutex mu_;  // guards pending_, quit_ and the thread's start
  std::condition_variable changed_;
  std::deque<std::jthread> pending_;
  bool quit_ = false;
  std::thread thread_;
};

Joiner& joiner() {
  static Joiner j;
  return j;
}

}  // namespace

void joinLater(std::jthread thread) { joiner().add(std::move(thread)); }

}  // namespace cv::detail
