#pragma once
// Network configuration on Linux.
#include "platform/netconfig.hpp"

namespace cv::platform {

class LinuxNetConfig final : public NetConfig {
 public:
  // Linux firewalls filter by address and port, not by program: there is no rule to make,
  // and inbound traffic to the program is not blocked per program. Succeeds without change.
  Status replaceInboundProgramRule(const Context& ctx, const InboundProgramRule& rule) override;
};

}  // namespace cv::platform
