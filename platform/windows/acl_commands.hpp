#pragma once
// The PowerShell texts behind the access-control rule set on Windows: every rule lives in
// one firewall rule group, so the group is the unit that is flushed.
#include <string>
#include <string_view>

#include "platform/acl_firewall.hpp"

namespace cv::platform::windows {

inline constexpr const char* kAclRuleGroup = "Corvane ACL";

// Removes every rule of the group; PowerShell reports no error when there is none.
std::string aclFlushScript();
// New-NetFirewallRule for one rule on `interfaceAlias`; fails when a value does not pass
// checkAclRule or the alias holds a control character.
Result<std::string> aclAddRuleScript(const AclRule& rule, std::string_view interfaceAlias);

}  // namespace cv::platform::windows
