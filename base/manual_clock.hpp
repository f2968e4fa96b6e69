#pragma once
// A clock that only moves when a test moves it. Timers fire inside advance(), in order.
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/clock.hpp"

namespace cv {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  TimePoint now() override;
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward and fires every timer that falls due, one by one.
  void advance(Duration d);
  void set(TimePoint t);
  size_t pendingTimers();
  // Blocks (real time, bounded) until at least `n` timers wait; false on time-out.
  bool waitForTimers(size_t n, Duration realTimeout = std::chrono::seconds(10));
  // Blocks (real time, bounded) until a timer waits that falls due exactly `fromNow` after
  // the current time; false on time-out. Tells a sleep of a known length from other timers.
  bool waitForTimerDue(Duration fromNow, Duration realTimeout = std::chrono::seconds(10));

 private:
  struct ManualTimer;
  struct Pending {
    std::weak_ptr<ManualTimer> owner;
    std::function<void()> fn;
  };
  using Queue = std::multimap<TimePoint, Pending>;
  struct ManualTimer final : Timer {
    explicit ManualTimer(ManualClock* c) : clock(c) {}
    bool stop() override;
    ManualClock* clock;
    Queue::iterator it;
    bool queued = false;
  };

  std::mutex mu_;  // guards now_ and queue_
  std::condition_variable cv_;
  TimePoint now_;
  Queue queue_;
};

}  // namespace cv
