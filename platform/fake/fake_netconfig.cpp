/*
 * Turns each rule replacement into a line of text, logs it, and fails it if a scripted prefix
 * matches.
 */
#include "platform/fake/fake_netconfig.hpp"

namespace cv::platform {

void FakeNetConfig::failOn(std::string prefix, std::string error) {
  std::lock_guard lock(mu_);
  failures_[std::move(prefix)] = std::move(error);
}

std::vector<std::string> FakeNetConfig::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Status FakeNetConfig::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(call);
  // Prefixes are tried in sorted order, so "rule" answers before "rule replace". Failures stay
  // set, and an empty prefix matches everything.
  for (const auto& [prefix, error] : failures_)
    if (call.compare(0, prefix.size(), prefix) == 0) return fail(error);
  return ok();
}

Status FakeNetConfig::replaceInboundProgramRule(const Context&, const InboundProgramRule& rule) {
  return record("rule replace " + rule.displayName + " " + rule.group + " " + rule.program);
}

}  // namespace cv::platform
