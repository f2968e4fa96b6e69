#include "base/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/guarded_call.hpp"

namespace cv {
namespace {

// One timer thread for the whole process; callbacks run on it in deadline order.
class SystemClock final : public Clock {
  struct Entry;

 public:
  SystemClock() : thread_([this] { loop(); }) {}
  ~SystemClock() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  TimePoint now() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    auto timer = std::make_shared<RealTimer>(this);
    std::lock_guard lock(mu_);
    auto when = std::chrono::steady_clock::now() + d;
    timer->it = queue_.emplace(when, Pending{timer, std::move(fn)});
    timer->queued = true;
    // The loop sleeps until the earliest timer; only a new earliest one changes that. (A
    // deadline made per message must not wake the timer thread per message.)
    if (timer->it == queue_.begin()) cv_.notify_all();
    return timer;
  }

 private:
  struct RealTimer;
  struct Pending {
    std::weak_ptr<RealTimer> owner;
    std::function<void()> fn;
  };
  using Queue = std::multimap<std::chrono::steady_clock::time_point, Pending>;

  struct RealTimer final : Timer {
    explicit RealTimer(SystemClock* c) : clock(c) {}
    bool stop() override {
      std::lock_guard lock(clock->mu_);
      if (!queued) return false;
      clock->queue_.erase(it);
      queued = false;
      return true;
    }
    SystemClock* clock;
    Queue::iterator it;
    bool queued = false;
  };

  void loop() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // A copy: a stopped timer erases its entry while we wait.
        auto due = first->first;
        cv_.wait_until(lock, due);
        continue;
      }
      Pending p = std::move(first->second);
      queue_.erase(first);
      if (auto t = p.owner.lock()) t->queued = false;
      lock.unlock();
      // A throwing callback must not end the one timer thread (nor the process).
      runGuarded("timer", p.fn);
      p = Pending{};  // what the callback captured goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_, quit_ and every timer's queued flag
  std::condition_variable cv_;
  Queue queue_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace cv
