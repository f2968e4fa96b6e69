/*
 * Runs one replace() against a fake process runner and checks which PowerShell scripts start, in
 * what order, and which status comes back for each rule. The set mixes an accepted rule, a refused
 * one, one whose address yields no script and a peer block, so that result positions can be
 * compared with input positions.
 */
#include "service/acl_firewall_powershell.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"
#include "platform/windows/acl_commands.hpp"

namespace cv::service {
namespace {

using platform::AclAction;
using platform::AclDirection;
using platform::AclProtocol;
using platform::AclRule;

TEST(PowerShellAclFirewall, FlushesThenAddsEachRuleAndReportsEachRefusal) {
  platform::FakeProcessRunner runner;
  platform::AclRuleSet set{.interfaceName = "CorVane"};
  set.policyRules = {
      {"CV-ACL-inbound-0-TCP", AclDirection::Inbound, AclAction::Allow, "100.64.0.5", AclProtocol::Tcp, {{22, 22}}},
      {"CV-ACL-outbound-1-", AclDirection::Outbound, AclAction::Block, "100.64.0.0/24", AclProtocol::Any, {}},
      {"CV-ACL-outbound-2-", AclDirection::Outbound, AclAction::Block, "100.64.0.7; Get-Date", AclProtocol::Any, {}},
  };
  set.peerBlocks = {
      {"CV-ACL-deny-inbound-100.64.0.6", AclDirection::Inbound, AclAction::Block, "100.64.0.6", AclProtocol::Any, {}}};
  std::string refused = *platform::windows::aclAddRuleScript(set.policyRules[1], "CorVane");
  // This entry answers the flush and the accepted rules with success; the longer one below singles
  // out the one refused script.
  runner.on({"powershell"});
  runner.on({"powershell", "-NoProfile", "-Command", refused}, {.exitCode = 1, .output = "Access is denied.\r\n"});

  PowerShellAclFirewall firewall(runner);
  auto result = firewall.replace(Context(), set);

  std::vector<std::string> scripts;
  for (const auto& call : runner.calls()) {
    EXPECT_TRUE(call.hideWindow);
    scripts.push_back(call.argv.back());
  }
  // Four scripts run: the flush, policy rules 0 and 1, then the peer block. The refusal of rule 1
  // does not stop what follows it.
  EXPECT_EQ(scripts, (std::vector<std::string>{platform::windows::aclFlushScript(),
                                               *platform::windows::aclAddRuleScript(set.policyRules[0], "CorVane"),
                                               refused,
                                               *platform::windows::aclAddRuleScript(set.peerBlocks[0], "CorVane")}));
  // The rule without a script still takes its slot, so callers can match statuses to rules by
  // index.
  ASSERT_EQ(result.policyRules.size(), 3u);
  EXPECT_TRUE(result.policyRules[0]);
  ASSERT_FALSE(result.policyRules[1]);
  EXPECT_EQ(result.policyRules[1].error().message(), "powershell: exit status 1 \u2014 Access is denied.");
  EXPECT_FALSE(result.policyRules[2]);  // never reached PowerShell
  ASSERT_EQ(result.peerBlocks.size(), 1u);
  EXPECT_TRUE(result.peerBlocks[0]);
}

}  // namespace
}  // namespace cv::service
