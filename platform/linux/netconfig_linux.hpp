#pragma once
// Network configuration on Linux through iproute2, by argument list.
#include "platform/netconfig.hpp"
#include "platform/process.hpp"

namespace cv::platform {

class LinuxNetConfig final : public NetConfig {
 public:
  // Routes are deleted only from `meshInterface`: on Linux the only routes of ours are the
  // ones through the mesh interface, and a route to the same destination through another
  // interface (another VPN's, say) is not ours to remove.
  LinuxNetConfig(ProcessRunner& runner, std::string meshInterface, std::string ipProgram = "ip")
      : runner_(runner), meshInterface_(std::move(meshInterface)), ip_(std::move(ipProgram)) {}

  Status deleteRoute(const Context& ctx, const Cidr& destination) override;
  // Linux firewalls filter by address and port, not by program: there is no rule to make,
  // and inbound traffic to the program is not blocked per program. Succeeds without change.
  Status replaceInboundProgramRule(const Context& ctx, const InboundProgramRule& rule) override;

 private:
  Status runIp(const Context& ctx, std::vector<std::string> args);
  ProcessRunner& runner_;
  std::string meshInterface_;
  std::string ip_;
};

}  // namespace cv::platform
