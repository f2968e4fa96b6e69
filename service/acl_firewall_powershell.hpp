#pragma once
// The access-control rule set on Windows: one firewall rule group, flushed as a whole and
// filled one New-NetFirewallRule at a time through the hidden PowerShell runner, so a rule
// Windows refuses costs only itself.
#include "platform/acl_firewall.hpp"
#include "platform/process.hpp"

namespace cv::service {

class PowerShellAclFirewall final : public platform::AclFirewall {
 public:
  explicit PowerShellAclFirewall(platform::ProcessRunner& runner) : runner_(runner) {}

  void flush(const Context& ctx) override;
  platform::AclInstallResult replace(const Context& ctx, const platform::AclRuleSet& rules) override;

 private:
  platform::ProcessRunner& runner_;
};

}  // namespace cv::service
