#include "platform/windows/netconfig_commands.hpp"

#include <fmt/format.h>

namespace cv::platform::windows {

std::vector<std::string> routeDeleteArgs(const Cidr& destination) {
  return {"DELETE", destination.network().toString(), "MASK", Ipv4{destination.mask()}.toString()};
}

std::vector<std::string> powershellArgs(std::string_view script) {
  return {"powershell", "-NoProfile", "-Command", std::string(script)};
}

std::string psQuote(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string firewallRemoveRuleScript(const InboundProgramRule& rule) {
  return fmt::format("Remove-NetFirewallRule -DisplayName '{}' -ErrorAction SilentlyContinue",
                     psQuote(rule.displayName));
}

std::string firewallAddRuleScript(const InboundProgramRule& rule) {
  return fmt::format(
      "New-NetFirewallRule -DisplayName '{}' -Group '{}' -Program '{}' -Action Allow -Direction Inbound "
      "-Profile Any -ErrorAction Stop",
      psQuote(rule.displayName), psQuote(rule.group), psQuote(rule.program));
}

}  // namespace cv::platform::windows
