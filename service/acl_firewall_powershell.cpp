#include "service/acl_firewall_powershell.hpp"

#include "platform/windows/acl_commands.hpp"
#include "service/ps_runner.hpp"

namespace cv::service {

void PowerShellAclFirewall::flush(const Context& ctx) {
  // Best effort: an empty group is no error, and a failed removal is retried by the next flush.
  (void)runPSACL(runner_, ctx, platform::windows::aclFlushScript());
}

platform::AclInstallResult PowerShellAclFirewall::replace(const Context& ctx, const platform::AclRuleSet& set) {
  flush(ctx);
  auto install = [&](const std::vector<platform::AclRule>& rules) {
    std::vector<Status> statuses;
    for (const auto& rule : rules) {
      auto script = platform::windows::aclAddRuleScript(rule, set.interfaceName);
      statuses.push_back(script ? runPSACL(runner_, ctx, *script) : Status(fail(script.error())));
    }
    return statuses;
  };
  platform::AclInstallResult result;
  result.policyRules = install(set.policyRules);
  result.peerBlocks = install(set.peerBlocks);
  return result;
}

}  // namespace cv::service
