/*
 * Checks the exact nft text of the access-control firewall and how replace spreads results over
 * its rules. A scripted runner takes the place of nft: it records each script given on standard
 * input and rejects those that hold a chosen text. sampleSet is the input, and kTable followed by
 * kSampleRules is the expected script, so a change to one of them usually needs a change to the
 * others.
 */
#include "platform/linux/acl_firewall_linux.hpp"

#include <gtest/gtest.h>

namespace cv::platform {
namespace {

// An nft that takes every script except those that hold `refused`, and records the scripts.
class ScriptedNft final : public ProcessRunner {
 public:
  explicit ScriptedNft(std::string refused = {}) : refused_(std::move(refused)) {}
  Result<ProcessResult> run(const Context&, const ProcessSpec& spec) override {
    // Checked on every run, so a firewall that passed rules as arguments instead of standard input
    // would fail each test that reaches nft.
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"nft", "-f", "-"}));
    scripts.push_back(spec.stdinText.value_or(""));
    // find reports a match at 0 for an empty text, so without the first condition the default
    // runner would refuse every script.
    if (!refused_.empty() && scripts.back().find(refused_) != std::string::npos)
      return ProcessResult{.exitCode = 1, .output = "Error: Could not process rule\n"};
    return ProcessResult{};
  }
  // The firewall needs run alone; the two ways of starting a child fail, so any use of them would
  // show up as an error.
  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec&) override { return fail("not here"); }
  Result<std::unique_ptr<PipedProcess>> startPiped(const Context&, const ProcessSpec&, PipeOptions) override {
    return fail("not here");
  }
  std::vector<std::string> scripts;

 private:
  std::string refused_;
};

// Written out by hand and not taken from aclTableScript, so that a change in the generated table
// is noticed.
const char* kTable =
    "table inet corvane_acl {}\n"
    "delete table inet corvane_acl\n"
    "table inet corvane_acl {\n"
    "  chain input {\n"
    "    type filter hook input priority filter; policy accept;\n"
    "    iifname \"CorVane\" ct state established,related accept\n"
    "  }\n"
    "  chain output {\n"
    "    type filter hook output priority filter; policy accept;\n"
    "    oifname \"CorVane\" ct state established,related accept\n"
    "  }\n"
    "}\n";

// The only policy rule that blocks stands at index 2, behind two allow rules, so the script
// differs from the input order. The set also holds a port list, a protocol without ports, a prefix
// with host bits and a rule for any protocol.
AclRuleSet sampleSet() {
  AclRuleSet set{.interfaceName = "CorVane"};
  set.policyRules = {
      {"CV-ACL-inbound-0-TCP", AclDirection::Inbound, AclAction::Allow, "100.64.0.5", AclProtocol::Tcp,
       {{22, 22}, {8000, 8100}}},
      {"CV-ACL-inbound-1-UDP", AclDirection::Inbound, AclAction::Allow, "100.64.0.5", AclProtocol::Udp, {}},
      {"CV-ACL-outbound-2-ICMP", AclDirection::Outbound, AclAction::Block, "100.64.1.9/16", AclProtocol::Icmp, {}},
      {"CV-ACL-outbound-3-", AclDirection::Outbound, AclAction::Allow, "100.64.0.6", AclProtocol::Any, {}},
  };
  set.peerBlocks = {
      {"CV-ACL-deny-outbound-100.64.0.5", AclDirection::Outbound, AclAction::Block, "100.64.0.5", AclProtocol::Any, {}},
  };
  return set;
}

// Deny rules first, then allow rules, then the peer drops; ports are the destination port
// in both chains; a prefix is written in its network form.
const char* kSampleRules =
    "add rule inet corvane_acl output oifname \"CorVane\" ip daddr 100.64.0.0/16 meta l4proto icmp drop comment "
    "\"CV-ACL-outbound-2-ICMP\"\n"
    "add rule inet corvane_acl input iifname \"CorVane\" ip saddr 100.64.0.5 tcp dport { 22,8000-8100 } accept "
    "comment \"CV-ACL-inbound-0-TCP\"\n"
    "add rule inet corvane_acl input iifname \"CorVane\" ip saddr 100.64.0.5 meta l4proto udp accept comment "
    "\"CV-ACL-inbound-1-UDP\"\n"
    "add rule inet corvane_acl output oifname \"CorVane\" ip daddr 100.64.0.6 accept comment \"CV-ACL-outbound-3-\"\n"
    "add rule inet corvane_acl output oifname \"CorVane\" ip daddr 100.64.0.5 drop comment "
    "\"CV-ACL-deny-outbound-100.64.0.5\"\n";

TEST(LinuxAclFirewall, ReplacesTheTableInOneScript) {
  ScriptedNft nft;
  LinuxAclFirewall firewall(nft);
  auto result = firewall.replace(Context(), sampleSet());
  ASSERT_EQ(nft.scripts.size(), 1u);
  EXPECT_EQ(nft.scripts[0], std::string(kTable) + kSampleRules);
  ASSERT_EQ(result.policyRules.size(), 4u);
  ASSERT_EQ(result.peerBlocks.size(), 1u);
  for (const auto& st : result.policyRules) EXPECT_TRUE(st);
  EXPECT_TRUE(result.peerBlocks[0]);
}

TEST(LinuxAclFirewall, ARefusedRuleCostsOnlyItself) {
  // The text is the comment of rule 1, so nft refuses the combined script and that rule's own
  // command but takes the bare table. With five rules that makes 1 + 1 + 5 = 7 runs.
  ScriptedNft nft("CV-ACL-inbound-1-UDP");
  LinuxAclFirewall firewall(nft);
  auto result = firewall.replace(Context(), sampleSet());
  // The whole script, the bare table, then each rule in chain order.
  ASSERT_EQ(nft.scripts.size(), 7u);
  EXPECT_EQ(nft.scripts[1], kTable);
  std::string perRule;
  // Joined again, the single commands must equal the rule part of the combined script, which
  // proves that the fallback keeps the chain order.
  for (size_t i = 2; i < nft.scripts.size(); ++i) perRule += nft.scripts[i];
  EXPECT_EQ(perRule, kSampleRules);
  EXPECT_TRUE(result.policyRules[0]);
  // This rule's command ran third, after rules 2 and 0, yet its error must appear at its own index
  // 1.
  ASSERT_FALSE(result.policyRules[1]);
  EXPECT_NE(result.policyRules[1].error().message().find("Could not process rule"), std::string::npos);
  EXPECT_TRUE(result.policyRules[2]);
  EXPECT_TRUE(result.policyRules[3]);
  EXPECT_TRUE(result.peerBlocks[0]);
}

TEST(LinuxAclFirewall, UnsafeValuesNeverReachNft) {
  ScriptedNft nft;
  LinuxAclFirewall firewall(nft);
  AclRuleSet set = sampleSet();
  // The line break would end the rule and begin a second nft statement.
  set.policyRules[0].remoteAddress = "100.64.0.5 accept\nflush ruleset";
  // The quote would close the comment string and let the rest be read as nft syntax.
  set.policyRules[1].displayName = "x\" drop; flush ruleset; \"";
  auto result = firewall.replace(Context(), set);
  EXPECT_FALSE(result.policyRules[0]);
  EXPECT_FALSE(result.policyRules[1]);
  EXPECT_TRUE(result.policyRules[2]);
  // Rules refused while the script is built do not cause the fallback: the remaining ones still go
  // out in a single run.
  ASSERT_EQ(nft.scripts.size(), 1u);
  EXPECT_EQ(nft.scripts[0].find("flush ruleset"), std::string::npos);

  ScriptedNft untouched;
  LinuxAclFirewall badInterface(untouched);
  set = sampleSet();
  // The interface name is part of the table itself, so here no script can be built, every slot
  // fails and nft is not run.
  set.interfaceName = "CorVane\" accept";
  result = badInterface.replace(Context(), set);
  for (const auto& st : result.policyRules) EXPECT_FALSE(st);
  EXPECT_FALSE(result.peerBlocks[0]);
  EXPECT_TRUE(untouched.scripts.empty());
}

TEST(LinuxAclFirewall, FlushDeletesTheTableEvenWhenAbsent) {
  ScriptedNft nft;
  LinuxAclFirewall firewall(nft);
  firewall.flush(Context());
  // flush returns nothing, so the recorded script is the only evidence of what it did.
  ASSERT_EQ(nft.scripts.size(), 1u);
  EXPECT_EQ(nft.scripts[0], "table inet corvane_acl {}\ndelete table inet corvane_acl\n");
}

}  // namespace
}  // namespace cv::platform
