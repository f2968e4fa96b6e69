/*
 * Feeds raw policy JSON to a manager wired to a fake firewall, a manual clock and a temporary
 * folder, then looks at the installed rules, the number of flushes and replaces, and the audit
 * log. Policies go in as text through the public entry point, so parsing, hashing, translation and
 * installation are exercised together. The manager remembers the last hash between calls, which
 * makes the order of apply calls within a test part of what is tested. Tests that need a fresh
 * firewall or another log path build their own manager beside the fixture's.
 */
#include "service/acl_manager.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/manual_clock.hpp"
#include "base/text.hpp"
#include "platform/fake/fake_acl_firewall.hpp"
#include "service/rfc3339.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace cv::service {
namespace {

using platform::AclDirection;
using platform::AclPortRange;
using platform::AclProtocol;

// An address that does not parse leaves meshIp unset, which is how a test gets a peer the manager
// passes over.
mesh::MeshPeer peer(const std::string& ip) {
  mesh::MeshPeer p;
  p.deviceName = "peer-" + ip;
  if (auto parsed = Ipv4::parse(ip)) p.meshIp = *parsed;
  return p;
}

class AclManagerTest : public ::testing::Test {
 protected:
  // The manager refers to firewall_ and clock_, and logPath() reads dir_, so all three must be
  // declared before manager_. The limit of 5 lets the cut-off test make do with eight rules.
  AclManagerTest() : manager_(AclManagerDeps{.firewall = firewall_, .logPath = logPath(), .clock = &clock_, .maxRules = 5}) {}

  // The fixture does not create the subfolder; the manager's first log line has to.
  std::string logPath() const { return dir_ / "Corvane/acl.log"; }
  // The messages of acl.log, without their time stamps.
  std::vector<std::string> auditMessages() const {
    std::vector<std::string> out;
    auto text = readFile(logPath());
    if (!text) return out;
    // The tests do not move the clock, so one prefix fits the lines of several applies.
    std::string prefix = formatRfc3339Local(clock_.now()) + " ";
    for (const auto& line : split(*text, '\n')) {
      if (line.empty()) continue;
      EXPECT_TRUE(line.starts_with(prefix)) << line;
      // A failed EXPECT carries on, and substr throws when its start lies past the end, so the
      // start is limited to the line's length.
      out.push_back(line.substr(std::min(prefix.size(), line.size())));
    }
    return out;
  }
  // Counts messages that contain the text, not occurrences: a message adds 0 or 1.
  size_t auditCount(std::string_view text) const {
    size_t n = 0;
    for (const auto& m : auditMessages()) n += m.find(text) != std::string::npos;
    return n;
  }
  // A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
  void apply(const std::optional<std::string>& policy, const std::vector<mesh::MeshPeer>& peers = {}) {
    ASSERT_TRUE(manager_.apply(Context(), policy, peers, "CorVane"));
  }

  testing::TempDir dir_;
  mutable ManualClock clock_;
  platform::FakeAclFirewall firewall_;
  AclManager manager_;
};

TEST_F(AclManagerTest, AllowAllWithoutRulesTurnsEnforcementOff) {
  // Rules must be in place first, or the flush below would have nothing to remove.
  apply(R"({"default_policy":"deny","rules":[{"action":"allow","direction":"in","target_ip":"100.64.0.5"}]})");
  ASSERT_FALSE(firewall_.installedNames().empty());
  apply(R"({"default_policy":"allow","rules":[]})");
  // The first apply went through replace, which the fake does not count as a flush.
  EXPECT_EQ(firewall_.flushes(), 1);
  EXPECT_TRUE(firewall_.installedNames().empty());
  EXPECT_EQ(auditMessages().back(), "[acl] enforcement off (allow-all + 0 rules)");
}

TEST_F(AclManagerTest, BothGivesTcpAndUdpRulesWithTheirPorts) {
  // One policy rule with "both" becomes two firewall rules that share index 0 and differ in the
  // protocol suffix.
  apply(R"({"default_policy":"allow","rules":[{"action":"allow","direction":"in","target_ip":"100.64.0.5",)"
        R"("ports":"22","protocol":"both"}]})");
  auto set = firewall_.installed();
  ASSERT_EQ(set.policyRules.size(), 2u);
  EXPECT_EQ(set.interfaceName, "CorVane");
  EXPECT_EQ(set.policyRules[0].displayName, "CV-ACL-inbound-0-TCP");
  EXPECT_EQ(set.policyRules[0].protocol, AclProtocol::Tcp);
  EXPECT_EQ(set.policyRules[1].displayName, "CV-ACL-inbound-0-UDP");
  EXPECT_EQ(set.policyRules[1].protocol, AclProtocol::Udp);
  for (const auto& r : set.policyRules) {
    EXPECT_EQ(r.ports, (std::vector<AclPortRange>{{22, 22}}));
    EXPECT_EQ(r.direction, AclDirection::Inbound);
    EXPECT_EQ(r.remoteAddress, "100.64.0.5");
  }
  EXPECT_TRUE(set.peerBlocks.empty());  // default allow: no per-peer blocks
  // The line counts policy rules, so it says 1 although two firewall rules were installed.
  EXPECT_EQ(auditMessages().back(), "[acl] enforcement on — default=allow, 1 rule(s)");
}

TEST_F(AclManagerTest, RulesKeepTheirPositionsAndProtocolsMapToTheirOwn) {
  // Rule 1 names no target and yields nothing, so number 1 is absent from the names below while
  // rules 2 to 4 keep theirs. An empty protocol leaves the name ending in a dash, whereas "any"
  // gives the suffix ANY; both map to the same protocol value.
  apply(R"({"default_policy":"allow","rules":[)"
        R"({"action":"deny","direction":"out","target_ip":"100.64.0.7","ports":"22","protocol":"icmp"},)"
        R"({"action":"deny","direction":"out","ports":"22","protocol":"tcp"},)"
        R"({"action":"deny","direction":"in","target_cidr":"100.64.0.0/24","ports":"80-90","protocol":"TCP"},)"
        R"({"action":"allow","direction":"out","target_ip":"100.64.0.8","protocol":"any"},)"
        R"({"action":"allow","direction":"out","target_ip":"100.64.0.9","protocol":""}]})");
  auto set = firewall_.installed();
  ASSERT_EQ(firewall_.installedNames(),
            (std::vector<std::string>{"CV-ACL-outbound-0-ICMP", "CV-ACL-inbound-2-TCP", "CV-ACL-outbound-3-ANY",
                                      "CV-ACL-outbound-4-"}));
  EXPECT_EQ(set.policyRules[0].protocol, AclProtocol::Icmp);
  // The policy gave port 22, but an ICMP rule carries no ports.
  EXPECT_TRUE(set.policyRules[0].ports.empty());
  EXPECT_EQ(set.policyRules[1].remoteAddress, "100.64.0.0/24");
  EXPECT_EQ(set.policyRules[1].ports, (std::vector<AclPortRange>{{80, 90}}));
  EXPECT_EQ(set.policyRules[2].protocol, AclProtocol::Any);
  EXPECT_EQ(set.policyRules[3].protocol, AclProtocol::Any);
  EXPECT_EQ(auditCount("rule install failed"), 0u);  // a rule without a target is left out quietly
}

TEST_F(AclManagerTest, DefaultDenyBlocksEachPeerInTheDirectionsNotAllowed) {
  apply(R"({"default_policy":"deny","rules":[)"
        R"({"action":"allow","direction":"in","target_ip":"100.64.0.5","ports":"22","protocol":"tcp"},)"
        R"({"action":"allow","direction":"out","target_cidr":"100.64.1.0/24"},)"
        R"({"action":"allow","direction":"sideways","target_ip":"100.64.0.6"}]})",
        {peer("100.64.0.5"), peer("100.64.1.7"), peer("100.64.0.6"), peer("not-an-ip")});
  std::vector<std::string> blocks;
  for (const auto& b : firewall_.installed().peerBlocks) blocks.push_back(b.displayName);
  EXPECT_EQ(blocks, (std::vector<std::string>{"CV-ACL-deny-outbound-100.64.0.5", "CV-ACL-deny-inbound-100.64.1.7",
                                              "CV-ACL-deny-outbound-100.64.0.6", "CV-ACL-deny-inbound-100.64.0.6"}));
  // The summary is second from last because applyLocked adds its "enforcement on" line after
  // populate returns.
  EXPECT_EQ(auditMessages().end()[-2],
            "[acl] default-deny installed: out blocked=2, in blocked=2, allowed_out=1, allowed_in=1");
}

TEST_F(AclManagerTest, TheSamePolicyAgainInstallsNothingEvenWithNewPeers) {
  std::string policy = R"({"default_policy":"deny","rules":[{"action":"allow","direction":"in","target_ip":"100.64.0.5"}]})";
  apply(policy, {peer("100.64.0.5")});
  apply(policy, {peer("100.64.0.5"), peer("100.64.0.9")});
  EXPECT_EQ(firewall_.replaces(), 1);
  EXPECT_EQ(firewall_.installed().peerBlocks.size(), 1u);
  // Nothing follows the "received" line when the policy is unchanged.
  EXPECT_EQ(auditMessages().back(), "[acl] apply: policy received — default=deny, 1 rule(s), ifAlias=\"CorVane\"");
  // A changed field is a new policy.
  apply(R"({"default_policy":"deny","version":2,"rules":[{"action":"allow","direction":"in","target_ip":"100.64.0.5"}]})",
        {peer("100.64.0.5"), peer("100.64.0.9")});
  EXPECT_EQ(firewall_.replaces(), 2);
  EXPECT_EQ(firewall_.installed().peerBlocks.size(), 3u);
}

TEST_F(AclManagerTest, AMissingPolicyAlternatesItsLogLines) {
  apply(std::nullopt);
  apply(std::nullopt);
  apply(std::nullopt);
  EXPECT_EQ(auditMessages(), (std::vector<std::string>{
                                 "[acl] apply: policy=nil — control plane did not ship one",
                                 "[acl] policy stays nil — no enforcement on this device",
                                 "[acl] apply: policy=nil — control plane did not ship one",
                                 "[acl] enforcement off (nil)",
                                 "[acl] apply: policy=nil — control plane did not ship one",
                                 "[acl] policy stays nil — no enforcement on this device",
                             }));
  // Only the second call flushes. The first finds its empty hash equal to the initial lastHash_
  // and stores the marker, the second differs from the marker and stores the empty hash, and the
  // third matches again.
  EXPECT_EQ(firewall_.flushes(), 1);
}

TEST_F(AclManagerTest, StopAfterAPolicyFlushesTheRules) {
  apply(R"({"default_policy":"deny","rules":[]})", {peer("100.64.0.5")});
  // Default deny without rules blocks the one peer in both directions, hence two names.
  ASSERT_EQ(firewall_.installedNames().size(), 2u);
  // lastHash_ now holds a policy's hash, so the first missing policy flushes at once instead of
  // logging that it stays nil.
  apply(std::nullopt);
  EXPECT_TRUE(firewall_.installedNames().empty());
  EXPECT_EQ(auditMessages().back(), "[acl] enforcement off (nil)");
}

TEST_F(AclManagerTest, BadValuesAreSkippedWithALogLineAndTheGoodOnesApply) {
  // Each bad rule sits between good ones; no bad value reaches the firewall.
  std::vector<std::string> bad = {
      R"("target_ip":"100.64.0.5\nflush ruleset","protocol":"tcp")",
      R"("target_ip":"100.64.0.5'; Get-Date; '","protocol":"tcp")",
      R"("target_cidr":"100.64.0.0/24\" accept","protocol":"tcp")",
      R"("target_ip":"100.64.0.5","ports":"22,,","protocol":"tcp")",
      R"("target_ip":"100.64.0.5","ports":"-","protocol":"tcp")",
      R"("target_ip":"100.64.0.5","ports":"70000","protocol":"udp")",
      R"("target_ip":"100.64.0.5","ports":"22; reboot","protocol":"tcp")",
      R"("target_ip":"100.64.0.5","ports":"90-80","protocol":"tcp")",
      R"("target_ip":"100.64.0.5","protocol":"gre")",
      R"("target_ip":"100.64.0.5","protocol":"tcp\"; drop")",
  };
  // A new manager, firewall and log for each value keep the rules and log lines of one round from
  // satisfying the checks of the next. The trace names the value when a check fails.
  for (const auto& fields : bad) {
    SCOPED_TRACE(fields);
    platform::FakeAclFirewall firewall;
    testing::TempDir dir;
    AclManager manager(AclManagerDeps{.firewall = firewall, .logPath = dir / "acl.log", .clock = &clock_});
    std::string policy = R"({"default_policy":"allow","rules":[)"
                         R"({"action":"deny","direction":"in","target_ip":"100.64.0.1","ports":"22","protocol":"tcp"},)"
                         R"({"action":"deny","direction":"in",)" +
                         fields + R"(},{"action":"allow","direction":"out","target_ip":"100.64.0.3","protocol":"udp"}]})";
    ASSERT_TRUE(manager.apply(Context(), policy, {}, "CorVane"));
    // The bad rule sits at index 1, so its neighbours must appear as 0 and 2.
    EXPECT_EQ(firewall.installedNames(), (std::vector<std::string>{"CV-ACL-inbound-0-TCP", "CV-ACL-outbound-2-UDP"}));
    auto log = readFile(dir / "acl.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("[acl] rule install failed (skipping): rule 1: "), std::string::npos) << *log;
  }
}

TEST_F(AclManagerTest, RefusedRulesAreLoggedAndThePolicyStillCountsAsApplied) {
  // The fake refuses these two by name, one policy rule and one peer block, so both failure
  // messages are covered.
  firewall_.failRule("CV-ACL-outbound-0-TCP");
  firewall_.failRule("CV-ACL-deny-inbound-100.64.0.6");
  std::string policy = R"({"default_policy":"deny","rules":[)"
                       R"({"action":"allow","direction":"out","target_ip":"100.64.0.6","ports":"443","protocol":"tcp"},)"
                       R"({"action":"allow","direction":"out","target_ip":"100.64.0.7"}]})";
  apply(policy, {peer("100.64.0.6"), peer("100.64.0.7")});
  // Both peers are allowed out and neither in, so two policy rules and two inbound blocks are
  // requested; one of each survives.
  EXPECT_EQ(firewall_.installedNames(), (std::vector<std::string>{"CV-ACL-outbound-1-", "CV-ACL-deny-inbound-100.64.0.7"}));
  EXPECT_EQ(auditCount("[acl] rule install failed (skipping): CV-ACL-outbound-0-TCP: refused CV-ACL-outbound-0-TCP"), 1u);
  EXPECT_EQ(auditCount("[acl] per-peer deny failed (inbound 100.64.0.6): refused CV-ACL-deny-inbound-100.64.0.6"), 1u);
  EXPECT_EQ(auditCount("[acl] default-deny installed: out blocked=0, in blocked=1, allowed_out=2, allowed_in=0"), 1u);
  // Refusals do not stop the hash from being stored, so the same policy causes no second replace.
  apply(policy, {peer("100.64.0.6"), peer("100.64.0.7")});
  EXPECT_EQ(firewall_.replaces(), 1);
}

TEST_F(AclManagerTest, AHugeRuleListIsCutAtTheLimit) {
  std::string policy = R"({"default_policy":"allow","rules":[)";
  for (int i = 0; i < 8; ++i)
    policy += std::string(i ? "," : "") + R"({"action":"deny","direction":"out","target_ip":"100.64.0.)" +
              std::to_string(i + 1) + "\"}";
  apply(policy + "]}");
  EXPECT_EQ(firewall_.installedNames().size(), 5u);
  EXPECT_EQ(firewall_.installedNames().back(), "CV-ACL-outbound-4-");
  EXPECT_EQ(auditCount("[acl] apply: policy has 8 rules, only the first 5 are used"), 1u);
}

TEST_F(AclManagerTest, AnUnreadablePolicyLeavesTheRulesInPlace) {
  apply(R"({"default_policy":"deny","rules":[]})", {peer("100.64.0.5")});
  // Here "rules" is a string, so parsing fails before the hash or the firewall is touched and the
  // two blocks from the first apply remain.
  apply(R"({"default_policy":"deny","rules":"all"})", {peer("100.64.0.5")});
  EXPECT_EQ(firewall_.installedNames().size(), 2u);
  EXPECT_EQ(firewall_.flushes(), 0);
  EXPECT_EQ(auditCount("[acl] apply: policy unreadable, rules left as they are"), 1u);
}

TEST_F(AclManagerTest, TheAuditLogIsAppendedWithTimeAndGoesToTheServiceLogToo) {
  testing::CapturedLog serviceLog;
  ASSERT_TRUE(ensureDir(dir_ / "Corvane"));
  // Existing content shows whether the manager appends or overwrites.
  ASSERT_TRUE(writeFile(logPath(), "earlier line\n"));
  ASSERT_TRUE(::chmod(logPath().c_str(), 0644) == 0);
  apply(std::nullopt);
  auto text = readFile(logPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "earlier line\n" + formatRfc3339Local(clock_.now()) +
                       " [acl] apply: policy=nil — control plane did not ship one\n" +
                       formatRfc3339Local(clock_.now()) + " [acl] policy stays nil — no enforcement on this device\n");
  EXPECT_EQ(serviceLog.count("[acl] policy stays nil — no enforcement on this device"), 1u);

  // A folder that cannot be made costs only the audit copy.
  testing::TempDir other;
  // A regular file stands where a folder is needed, so creating the log's folder must fail.
  ASSERT_TRUE(writeFile(other / "file", "x"));
  platform::FakeAclFirewall firewall;
  AclManager blocked(AclManagerDeps{.firewall = firewall, .logPath = other / "file/acl.log", .clock = &clock_});
  EXPECT_TRUE(blocked.apply(Context(), std::nullopt, {}, "CorVane"));
  // The fixture's manager logged the first of these. This manager has its own lastHash_, so its
  // first missing policy logs the line once more.
  EXPECT_EQ(serviceLog.count("[acl] policy stays nil"), 2u);
}

TEST_F(AclManagerTest, NewAuditLogAndFolderGetTheirModes) {
  apply(std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  // Masking with 0777 drops the file type bits from st_mode. Clearing 0022 changes nothing in the
  // expected values, since neither 0644 nor 0755 grants write to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
  ASSERT_EQ(::stat((dir_ / "Corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);
}

}  // namespace
}  // namespace cv::service
