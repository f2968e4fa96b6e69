#pragma once
// The circuit breaker per candidate name: three failures in a row keep a target out of
// use for a fixed cooldown; any response closes it again.
#include <map>
#include <mutex>
#include <string>

#include "base/clock.hpp"

namespace cv::gateway {

inline constexpr int kBreakerFailures = 3;
inline constexpr Duration kBreakerCooldown = std::chrono::seconds(30);

class TargetBreaker {
 public:
  explicit TargetBreaker(Clock& clock = systemClock()) : clock_(clock) {}

  // True while the target's cooldown lasts.
  bool open(const std::string& name);
  // One more failure; the third in a row starts the cooldown and counts again from zero.
  void fail(const std::string& name);
  // Forgets the target's failures and any cooldown.
  void ok(const std::string& name);

 private:
  struct State {
    int fails = 0;
    TimePoint until{};
  };
  Clock& clock_;
  std::mutex mu_;  // guards state_
  std::map<std::string, State> state_;
};

}  // namespace cv::gateway
