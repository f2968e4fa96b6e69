#pragma once
// The inbound firewall rule for the service program, made once per executable path. The
// marker file fw-registered.txt holds the path the rule was last made for.
#include "base/task.hpp"
#include "platform/netconfig.hpp"
#include "platform/paths.hpp"

namespace cv::service {

inline constexpr const char* kFirewallRuleName = "CorVane Service (auto)";
inline constexpr const char* kFirewallRuleGroup = "Corvane";

// Starts a task that (re)makes the rule unless the marker already names this executable
// (ignoring letter case and surrounding white space). The caller need not wait for the
// task; an empty task means there was nothing to do.
Task ensureFirewallException(const platform::Paths& paths, platform::NetConfig& net, const Context& parent);

}  // namespace cv::service
