#pragma once
// PacketForwarding for tests: records each call as one line of text and fails on request.
#include <mutex>
#include <string>
#include <vector>

#include "platform/packet_forwarding.hpp"

namespace cv::platform {

class FakePacketForwarding final : public PacketForwarding {
 public:
  // Calls whose record starts with `prefix` fail with `error`.
  void failOn(std::string prefix, std::string error);
  // "forward <iface>", "unforward <iface>", "redirect <name> <from> <to>", "unredirect <name>".
  std::vector<std::string> calls() const;

  Status enableForwarding(const Context& ctx, const std::string& iface) override;
  Status disableForwarding(const Context& ctx, const std::string& iface) override;
  Status redirectUdpPort(const Context& ctx, const std::string& name, int fromPort, int toPort) override;
  void removeUdpRedirect(const Context& ctx, const std::string& name) override;

 private:
  Status record(std::string call);
  mutable std::mutex mu_;  // guards calls_ and the failure
  std::vector<std::string> calls_;
  std::string failPrefix_;
  std::string failError_;
};

}  // namespace cv::platform
