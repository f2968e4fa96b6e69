/*
 * Stands in for a packet filter by keeping one rule set in memory. A replace drops the former set,
 * then takes each new rule or refuses it, reporting the outcome per rule instead of failing as a
 * whole. One mutex covers the scripted refusals, the counters and the set.
 */
#include "platform/fake/fake_acl_firewall.hpp"

namespace cv::platform {

// Names add up over calls and survive both flush and replace.
void FakeAclFirewall::failRule(const std::string& displayName) {
  std::lock_guard lock(mu_);
  failing_.insert(displayName);
}

void FakeAclFirewall::flush(const Context&) {
  std::lock_guard lock(mu_);
  ++flushes_;
  installed_ = AclRuleSet{};
}

AclInstallResult FakeAclFirewall::replace(const Context&, const AclRuleSet& rules) {
  std::lock_guard lock(mu_);
  ++replaces_;
  // Only the interface name carries over, so the former rules go even when the new ones are
  // refused.
  installed_ = AclRuleSet{.interfaceName = rules.interfaceName};
  AclInstallResult result;
  // Pushes exactly one status per given rule, so slot i answers rule i, while kept holds only the
  // accepted ones.
  auto take = [&](const std::vector<AclRule>& given, std::vector<AclRule>& kept, std::vector<Status>& slots) {
    for (const auto& rule : given) {
      if (failing_.contains(rule.displayName)) {
        slots.push_back(fail("refused " + rule.displayName));
        continue;
      }
      if (auto st = checkAclRule(rule); !st) {
        slots.push_back(st);
        continue;
      }
      kept.push_back(rule);
      slots.push_back(ok());
    }
  };
  take(rules.policyRules, installed_.policyRules, result.policyRules);
  take(rules.peerBlocks, installed_.peerBlocks, result.peerBlocks);
  return result;
}

int FakeAclFirewall::flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

int FakeAclFirewall::replaces() const {
  std::lock_guard lock(mu_);
  return replaces_;
}

AclRuleSet FakeAclFirewall::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

std::vector<std::string> FakeAclFirewall::installedNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& r : installed_.policyRules) names.push_back(r.displayName);
  for (const auto& r : installed_.peerBlocks) names.push_back(r.displayName);
  return names;
}

}  // namespace cv::platform
