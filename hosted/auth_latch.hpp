#pragma once
// The auth-expiry latch shared by the control-server clients that use the device token.
// After three 401 answers in a row it stops their calls, so that an expired device token
// does not flood the control server, and it tells the operator once (then at most hourly).
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace cv::hosted {

// Matched with Error::is: "corvane: auth expired — run 'corvane login'".
const Error& errAuthExpired();

class AuthLatch {
 public:
  explicit AuthLatch(Clock& clock = systemClock()) : clock_(clock) {}

  bool latched() const { return latched_.load(); }
  int consecutive401s() const { return count401_.load(); }
  void mark401();
  void markOK();
  // The clients are built with the device token in force. A token other than the one the
  // latch last saw means the device signed in again: the latch starts over for it.
  void noteToken(const std::string& token);

  static constexpr int kThreshold = 3;
  static constexpr int64_t kReminderSeconds = 3600;

 private:
  int64_t nowSeconds() const;
  Clock& clock_;
  std::atomic<int> count401_{0};
  std::atomic<bool> latched_{false};
  std::atomic<int64_t> bannerAt_{0};
  std::mutex tokenMu_;  // guards tokenHash_ and haveToken_
  size_t tokenHash_ = 0;  // a hash only: the token itself is not kept here
  bool haveToken_ = false;
};

// The latch of the process, shared by every hosted server it runs.
AuthLatch& authLatch();

}  // namespace cv::hosted
