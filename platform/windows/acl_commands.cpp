/*
 * Builds the PowerShell text that empties the firewall rule group and the text that adds one rule
 * to it. aclAddRuleScript checks the rule and the alias before formatting, because both land
 * inside script text. protocolArguments and portArgument supply the optional tail, and what they
 * return brings its own leading space, so an empty result leaves no gap.
 */
#include "platform/windows/acl_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/windows/netconfig_commands.hpp"

namespace cv::platform::windows {
namespace {

// Inbound rules name this device's port, outbound rules the peer's.
std::string portArgument(const AclRule& rule) {
  // No ports means no port argument, so the rule covers the whole protocol.
  if (rule.ports.empty()) return {};
  const char* which = rule.direction == AclDirection::Inbound ? "-LocalPort" : "-RemotePort";
  return fmt::format(" {} {}", which, aclPortList(rule.ports));
}

std::string protocolArguments(const AclRule& rule) {
  switch (rule.protocol) {
    case AclProtocol::Tcp: return " -Protocol TCP" + portArgument(rule);
    case AclProtocol::Udp: return " -Protocol UDP" + portArgument(rule);
    case AclProtocol::Icmp: return " -Protocol ICMPv4";
    case AclProtocol::Any: return {};
  }
  return {};
}

}  // namespace

std::string aclFlushScript() {
  return fmt::format(
      "Get-NetFirewallRule -Group '{}' -ErrorAction SilentlyContinue | Remove-NetFirewallRule -Confirm:$false",
      kAclRuleGroup);
}

Result<std::string> aclAddRuleScript(const AclRule& rule, std::string_view interfaceAlias) {
  // displayName and remoteAddress are pasted in below without psQuote, so this check has to come
  // first.
  if (auto st = checkAclRule(rule); !st) return fail(st.error());
  // A single quote is no reason to refuse the alias: psQuote doubles it below.
  if (interfaceAlias.empty() || hasControlChars(interfaceAlias))
    return fail("invalid interface alias " + goQuote(interfaceAlias));
  return fmt::format(
      "New-NetFirewallRule -DisplayName '{}' -Group '{}' -Direction {} -Action {} -RemoteAddress {} "
      "-InterfaceAlias '{}'{} -ErrorAction Stop",
      rule.displayName, kAclRuleGroup, rule.direction == AclDirection::Inbound ? "Inbound" : "Outbound",
      rule.action == AclAction::Block ? "Block" : "Allow", rule.remoteAddress, psQuote(interfaceAlias),
      protocolArguments(rule));
}

}  // namespace cv::platform::windows
