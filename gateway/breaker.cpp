/*
 * Keeps a failure count and a deadline per target name under one mutex; a target counts as open
 * until its deadline passes, with no timer to close it.
 */
#include "gateway/breaker.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::gateway {

bool TargetBreaker::open(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = state_.find(name);
  return it != state_.end() && clock_.now() < it->second.until;
}

void TargetBreaker::fail(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    State& s = state_[name];
    // The first two failures return here, leaving the deadline untouched.
    if (++s.fails < kBreakerFailures) return;
    s.fails = 0;
    s.until = clock_.now() + std::chrono::duration_cast<TimePoint::duration>(kBreakerCooldown);
  }
  CV_LOG("[gateway] breaker OPEN for {} ({} cooldown)", name, goDuration(kBreakerCooldown));
}

void TargetBreaker::ok(const std::string& name) {
  std::lock_guard lock(mu_);
  state_.erase(name);
}

}  // namespace cv::gateway
