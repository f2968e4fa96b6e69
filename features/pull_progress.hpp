#pragma once
// Which model-pull percents go to the control server: a whole new percent at least 2 above
// the last one sent, 100, or any change once 2 s have passed since the last send; one
// throttle is shared by all models of one reconcile.
#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace cv::features {

class PullProgressThrottle {
 public:
  static constexpr Duration kQuiet = std::chrono::seconds(2);

  explicit PullProgressThrottle(Clock& clock) : clock_(clock) {}
  // The percent to send for (completed, total), or none when it is skipped.
  std::optional<int> next(int64_t completed, int64_t total);

 private:
  Clock& clock_;
  int lastPercent_ = -1;
  std::optional<TimePoint> lastSent_;
};

}  // namespace cv::features
