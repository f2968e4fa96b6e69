#pragma once
// Changes to the machine's network configuration that the service makes. Small for now:
// route removal and the program's inbound firewall rule.
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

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
  // Deletes the IPv4 route to `destination`; an absent route is an error the caller may ignore.
  virtual Status deleteRoute(const Context& ctx, const Cidr& destination) = 0;
  // Removes any rule with the rule's display name, then adds the rule. The result is the
  // result of the add.
  virtual Status replaceInboundProgramRule(const Context& ctx, const InboundProgramRule& rule) = 0;
};

}  // namespace cv::platform
