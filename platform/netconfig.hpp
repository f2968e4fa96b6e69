#pragma once
// Changes to the machine's network configuration that the service makes at start: the
// program's inbound firewall rule. (The exit client's routes have a seam of their own,
// exit_routing.hpp.)
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::platform {

// An inbound "allow" rule for one program, found again by its display name.
struct InboundProgramRule {
  std::string displayName;
  std::string group;
  std::string program;  // absolute path of the executable
};

class NetConfig {
 public:
  virtual ~NetConfig() = default;
  // Removes any rule with the rule's display name, then adds the rule. The result is the
  // result of the add.
  virtual Status replaceInboundProgramRule(const Context& ctx, const InboundProgramRule& rule) = 0;
};

}  // namespace cv::platform
