#pragma once
// The access-control rule set on Linux: one nft table, inet corvane_acl, with input and
// output chains (policy accept) on the mesh interface. Each chain lets replies through
// first, then drops what deny rules name, accepts what allow rules name and drops the
// default-deny peers last: deny beats allow, and replies pass, whatever the rule order.
// The table is replaced as a whole with one `nft -f -` script; when nft refuses that
// script, the rules go in one by one so that a refused rule costs only itself.
#include <string>

#include "platform/acl_firewall.hpp"
#include "platform/process.hpp"

namespace cv::platform {

inline constexpr const char* kAclTable = "corvane_acl";

// A fresh table with both chains and the reply rule; replaces one that exists.
Result<std::string> aclTableScript(const std::string& interfaceName);
// "add rule inet corvane_acl <chain> ..." for one rule (checked with checkAclRule).
Result<std::string> aclRuleCommand(const AclRule& rule, const std::string& interfaceName);
// Removes the table; fine when there is none.
std::string aclDeleteScript();

class LinuxAclFirewall final : public AclFirewall {
 public:
  explicit LinuxAclFirewall(ProcessRunner& runner, std::string nftProgram = "nft")
      : runner_(runner), nft_(std::move(nftProgram)) {}

  void flush(const Context& ctx) override;
  AclInstallResult replace(const Context& ctx, const AclRuleSet& rules) override;

 private:
  Status runScript(const Context& ctx, std::string script);
  ProcessRunner& runner_;
  std::string nft_;
};

}  // namespace cv::platform
