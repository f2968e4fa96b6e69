#pragma once
// An access-control rule set for tests: records each flush and each installed set, and
// refuses the rules whose display name was named with failRule().
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/acl_firewall.hpp"

namespace cv::platform {

class FakeAclFirewall final : public AclFirewall {
 public:
  void failRule(const std::string& displayName);

  void flush(const Context& ctx) override;
  AclInstallResult replace(const Context& ctx, const AclRuleSet& rules) override;

  int flushes() const;
  int replaces() const;
  // The rules in place now, in the order given (refused ones left out); empty after a flush.
  AclRuleSet installed() const;
  // Display names of the rules in place, policy rules first.
  std::vector<std::string> installedNames() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::set<std::string> failing_;
  int flushes_ = 0;
  int replaces_ = 0;
  AclRuleSet installed_;
};

}  // namespace cv::platform
