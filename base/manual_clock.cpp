/*
 * Keeps a simulated time and a queue of callbacks sorted by due time. afterFunc() adds to the
 * queue; set(), which advance() relies on, moves the time to each due entry in turn and runs it on
 * the calling thread. One lock guards time and queue but is released during a callback, so a
 * callback may itself add or stop timers.
 */
#include "base/manual_clock.hpp"

namespace cv {

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<Timer> ManualClock::afterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<ManualTimer>(this);
  {
    std::lock_guard lock(mu_);
    // The timer keeps its place in the queue for stop(). Multimap iterators stay valid while other
    // entries come and go, and entries with equal due times keep the order in which they were
    // added.
    t->it = queue_.emplace(now_ + std::chrono::duration_cast<TimePoint::duration>(d),
                           Pending{t, std::move(fn)});
    t->queued = true;
  }
  cv_.notify_all();
  return t;
}

// Returns false once the timer has fired or been stopped. `queued` must be checked first, since
// `it` then refers to an erased entry.
bool ManualClock::ManualTimer::stop() {
  std::lock_guard lock(clock->mu_);
  if (!queued) return false;
  clock->queue_.erase(it);
  queued = false;
  return true;
}

void ManualClock::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  }
  set(target);
}

// With timers due at 5 and 10, set(8) moves the time to 5, fires the first, then stops at 8. The
// queue is looked at afresh in each round, so a timer added by a callback and due by the target
// fires in the same call.
void ManualClock::set(TimePoint target) {
  for (;;) {
    Pending p;
    {
      std::lock_guard lock(mu_);
      auto first = queue_.begin();
      if (first == queue_.end() || first->first > target) {
        // Time does not run backwards: an earlier target leaves it as it is.
        if (target > now_) now_ = target;
        return;
      }
      if (first->first > now_) now_ = first->first;
      p = std::move(first->second);
      queue_.erase(first);
      // Cleared before the callback runs, so stop() called from inside it returns false. The owner
      // may already be gone; the callback runs all the same.
      if (auto o = p.owner.lock()) o->queued = false;
    }
    p.fn();
  }
}

size_t ManualClock::pendingTimers() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool ManualClock::waitForTimers(size_t n, Duration realTimeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, realTimeout, [&] { return queue_.size() >= n; });
}

bool ManualClock::waitForTimerDue(Duration fromNow, Duration realTimeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, realTimeout, [&] {
    return queue_.count(now_ + std::chrono::duration_cast<TimePoint::duration>(fromNow)) > 0;
  });
}

}  // namespace cv
