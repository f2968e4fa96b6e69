/*
 * Logs forwarding and redirect requests as text and answers from one scripted failure; no
 * forwarding state is kept, so nothing checks that a removal follows an add.
 */
#include "platform/fake/fake_packet_forwarding.hpp"

namespace cv::platform {

// A second call replaces the first script, and an empty prefix switches failures off.
void FakePacketForwarding::failOn(std::string prefix, std::string error) {
  std::lock_guard lock(mu_);
  failPrefix_ = std::move(prefix);
  failError_ = std::move(error);
}

std::vector<std::string> FakePacketForwarding::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Status FakePacketForwarding::record(std::string call) {
  std::lock_guard lock(mu_);
  // Logged before the failure check, so refused calls show up too.
  calls_.push_back(call);
  if (!failPrefix_.empty() && call.starts_with(failPrefix_)) return fail(failError_);
  return ok();
}

Status FakePacketForwarding::enableForwarding(const Context&, const std::string& iface) {
  return record("forward " + iface);
}

Status FakePacketForwarding::disableForwarding(const Context&, const std::string& iface) {
  return record("unforward " + iface);
}

Status FakePacketForwarding::redirectUdpPort(const Context&, const std::string& name, int fromPort, int toPort) {
  return record("redirect " + name + " " + std::to_string(fromPort) + " " + std::to_string(toPort));
}

// Has no status to return, so a scripted failure is dropped here.
void FakePacketForwarding::removeUdpRedirect(const Context&, const std::string& name) {
  (void)record("unredirect " + name);
}

}  // namespace cv::platform
