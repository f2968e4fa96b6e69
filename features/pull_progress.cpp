/*
 * Thins out pull progress by comparing each new percent with the last one sent, and remembers a
 * percent and its time only when it lets one through.
 */
#include "features/pull_progress.hpp"

namespace cv::features {

std::optional<int> PullProgressThrottle::next(int64_t completed, int64_t total) {
  int percent = total > 0 ? static_cast<int>(completed * 100 / total) : 0;
  if (percent == lastPercent_) return std::nullopt;
  TimePoint now = clock_.now();
  bool quietLongEnough = !lastSent_ || now - *lastSent_ > kQuiet;
  // With 37 sent, 38 waits for the quiet time but 39 passes at once. 100 passes even right after
  // 99, so the end is not held back.
  if (percent < lastPercent_ + 2 && percent < 100 && !quietLongEnough) return std::nullopt;
  lastPercent_ = percent;
  lastSent_ = now;
  return percent;
}

}  // namespace cv::features
