/*
 * Keeps one numbered entry per key under a mutex: the caller that inserts it flies, and later ones
 * sleep until that Flight is destroyed, which erases the entry and wakes them.
 */
#include "base/flight_board.hpp"

namespace cv {

FlightBoard::Flight::~Flight() {
  if (board_) board_->land(key_);
}

FlightBoard::Flight FlightBoard::takeOffOrWait(const Context& ctx, const std::string& key) {
  uint64_t awaited;
  {
    std::lock_guard lock(mu_);
    auto it = inAir_.find(key);
    if (it == inAir_.end()) {
      inAir_.emplace(key, nextFlight_++);
      return Flight(this, key);
    }
    awaited = it->second;
  }
  // Made outside the lock and destroyed after it is released: the hook takes it itself.
  CancelHook wake = ctx.onCancel([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's check of ctx and its
    // sleep.
    std::lock_guard lock(mu_);
    landed_.notify_all();
  });
  std::unique_lock lock(mu_);
  landed_.wait(lock, [&] {
    auto now = inAir_.find(key);
    return now == inAir_.end() || now->second != awaited || ctx.done();
  });
  return Flight();
}

void FlightBoard::land(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    inAir_.erase(key);
  }
  landed_.notify_all();
}

}  // namespace cv
