/*
 * Tracks whether the control server still accepts the device token. mark401 counts refusals and
 * sets the latch at the third in a row; markOK, or noteToken with a changed token, clears both
 * count and latch. The latch itself blocks nothing: callers have to ask latched().
 */
#include "hosted/auth_latch.hpp"

#include <functional>

#include "base/log.hpp"

namespace cv::hosted {

const Error& errAuthExpired() {
  static const Error e = Error::sentinel("corvane: auth expired — run 'corvane login'");
  return e;
}

int64_t AuthLatch::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

void AuthLatch::mark401() {
  int n = ++count401_;
  if (n < kThreshold) return;
  bool expected = false;
  // The exchange succeeds for one caller only, so threads reaching the threshold together print a
  // single banner.
  if (latched_.compare_exchange_strong(expected, true)) {
    CV_LOG("[auth] ============================================================");
    CV_LOG("[auth] AUTH EXPIRED after {} consecutive 401s from control plane.", n);
    CV_LOG("[auth] Run 'corvane login' on this device to re-authenticate.");
    CV_LOG("[auth] The daemon will keep running but skip control-plane calls");
    CV_LOG("[auth] until a fresh token is supplied. Local mesh keeps working.");
    CV_LOG("[auth] ============================================================");
    bannerAt_.store(nowSeconds());
    return;
  }
  int64_t now = nowSeconds();
  int64_t last = bannerAt_.load();
  // With a banner at second 1000, the first reminder can come at 4601. The exchange lets one of
  // several simultaneous callers log it.
  if (now - last > kReminderSeconds && bannerAt_.compare_exchange_strong(last, now)) {
    CV_LOG("[auth] still expired — run 'corvane login' to re-authenticate");
  }
}

void AuthLatch::markOK() {
  count401_.store(0);
  bool expected = true;
  if (latched_.compare_exchange_strong(expected, false)) {
    CV_LOG("[auth] restored — control plane accepting our token again");
  }
}

void AuthLatch::noteToken(const std::string& token) {
  size_t h = std::hash<std::string>{}(token);
  {
    std::lock_guard lock(tokenMu_);
    // The first token seen is only recorded; a reset needs an earlier one to differ from.
    bool changed = haveToken_ && h != tokenHash_;
    tokenHash_ = h;
    haveToken_ = true;
    if (!changed) return;
  }
  count401_.store(0);
  bool expected = true;
  if (latched_.compare_exchange_strong(expected, false)) {
    CV_LOG("[auth] new device token — resuming control-plane calls");
  }
}

AuthLatch& authLatch() {
  static AuthLatch latch;
  return latch;
}

}  // namespace cv::hosted
