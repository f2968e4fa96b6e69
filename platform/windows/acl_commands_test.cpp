/*
 * Pins the exact PowerShell text for flushing the group and adding a rule, and the refusal of
 * input that could alter that text. The parameterized suite WindowsAclRuleScript compares whole
 * scripts, one ScriptCase at a time. The last test starts from a rule that is accepted and spoils
 * a fresh copy of it for each bad value, so a refusal can be traced to that value.
 */
#include "platform/windows/acl_commands.hpp"

#include <gtest/gtest.h>

namespace cv::platform::windows {
namespace {

// Ports default to none, which suits ICMP, AclProtocol::Any and a TCP rule without a port limit.
AclRule rule(std::string name, AclDirection direction, AclAction action, std::string address, AclProtocol protocol,
             std::vector<AclPortRange> ports = {}) {
  // The braces fill AclRule by position, so this order must follow the order of its fields.
  return AclRule{std::move(name), direction, action, std::move(address), protocol, std::move(ports)};
}

TEST(WindowsAclCommands, FlushRemovesTheGroup) {
  EXPECT_EQ(aclFlushScript(),
            "Get-NetFirewallRule -Group 'Corvane ACL' -ErrorAction SilentlyContinue | Remove-NetFirewallRule "
            "-Confirm:$false");
}

struct ScriptCase {
  // Becomes part of the test's name through the lambda at the end of the suite; GoogleTest wants
  // such names unique and made of letters, digits and underscores.
  const char* label;
  AclRule rule;
  const char* script;
};

class WindowsAclRuleScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(WindowsAclRuleScript, ExactText) {
  // The alias is fixed here, so each expected script has to contain -InterfaceAlias 'CorVane'.
  auto script = aclAddRuleScript(GetParam().rule, "CorVane");
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(*script, GetParam().script);
}

// The cases cover both port forms, {22, 22} giving 22 and {8000, 8100} giving 8000-8100, and a
// rule without ports, where -LocalPort and -RemotePort are absent. With AclProtocol::Any the
// -Protocol argument is gone as well.
INSTANTIATE_TEST_SUITE_P(
    Rules, WindowsAclRuleScript,
    ::testing::Values(
        // Inbound rules name this device's port, not the peer's source port.
        ScriptCase{"InboundTcpLocalPort",
                   rule("CV-ACL-inbound-0-TCP", AclDirection::Inbound, AclAction::Allow, "100.64.0.5",
                        AclProtocol::Tcp, {{22, 22}}),
                   "New-NetFirewallRule -DisplayName 'CV-ACL-inbound-0-TCP' -Group 'Corvane ACL' -Direction Inbound "
                   "-Action Allow -RemoteAddress 100.64.0.5 -InterfaceAlias 'CorVane' -Protocol TCP -LocalPort 22 "
                   "-ErrorAction Stop"},
        ScriptCase{"OutboundUdpRemotePorts",
                   rule("CV-ACL-outbound-3-UDP", AclDirection::Outbound, AclAction::Block, "100.64.0.0/24",
                        AclProtocol::Udp, {{53, 53}, {8000, 8100}}),
                   "New-NetFirewallRule -DisplayName 'CV-ACL-outbound-3-UDP' -Group 'Corvane ACL' -Direction Outbound "
                   "-Action Block -RemoteAddress 100.64.0.0/24 -InterfaceAlias 'CorVane' -Protocol UDP "
                   "-RemotePort 53,8000-8100 -ErrorAction Stop"},
        ScriptCase{"TcpWithoutPorts",
                   rule("CV-ACL-outbound-1-TCP", AclDirection::Outbound, AclAction::Allow, "100.64.0.9",
                        AclProtocol::Tcp),
                   "New-NetFirewallRule -DisplayName 'CV-ACL-outbound-1-TCP' -Group 'Corvane ACL' -Direction Outbound "
                   "-Action Allow -RemoteAddress 100.64.0.9 -InterfaceAlias 'CorVane' -Protocol TCP -ErrorAction Stop"},
        ScriptCase{"Icmp",
                   rule("CV-ACL-inbound-2-ICMP", AclDirection::Inbound, AclAction::Block, "100.64.0.7",
                        AclProtocol::Icmp),
                   "New-NetFirewallRule -DisplayName 'CV-ACL-inbound-2-ICMP' -Group 'Corvane ACL' -Direction Inbound "
                   "-Action Block -RemoteAddress 100.64.0.7 -InterfaceAlias 'CorVane' -Protocol ICMPv4 "
                   "-ErrorAction Stop"},
        ScriptCase{"PeerDeny",
                   rule("CV-ACL-deny-outbound-100.64.0.5", AclDirection::Outbound, AclAction::Block, "100.64.0.5",
                        AclProtocol::Any),
                   "New-NetFirewallRule -DisplayName 'CV-ACL-deny-outbound-100.64.0.5' -Group 'Corvane ACL' "
                   "-Direction Outbound -Action Block -RemoteAddress 100.64.0.5 -InterfaceAlias 'CorVane' "
                   "-ErrorAction Stop"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WindowsAclCommands, ValuesThatCouldChangeTheScriptAreRefused) {
  AclRule good = rule("CV-ACL-inbound-0-TCP", AclDirection::Inbound, AclAction::Allow, "100.64.0.5", AclProtocol::Tcp);
  std::vector<AclRule> bad;
  // These try a command separator, a line break, quotes, a prefix length above 32, no address at
  // all and a host name.
  for (std::string address : {"100.64.0.5; Remove-Item C:\\", "100.64.0.5\nGet-Date", "'100.64.0.5'", "100.64.0.0/33",
                              "", "host.example"}) {
    bad.push_back(good);
    bad.back().remoteAddress = address;
  }
  // A space is enough to refuse a name, as "CV ACL" shows.
  for (std::string name : {"CV-ACL-x'; Get-Date; '", "CV ACL", "CV-ACL-\n", ""}) {
    bad.push_back(good);
    bad.back().displayName = name;
  }
  // Next come port 0, a range that starts above its end, and ports on ICMP, which has none.
  bad.push_back(good);
  bad.back().ports = {{0, 0}};
  bad.push_back(good);
  bad.back().ports = {{90, 80}};
  bad.push_back(good);
  bad.back().protocol = AclProtocol::Icmp;
  bad.back().ports = {{22, 22}};
  for (const auto& r : bad) EXPECT_FALSE(aclAddRuleScript(r, "CorVane")) << r.displayName << " " << r.remoteAddress;

  EXPECT_FALSE(aclAddRuleScript(good, "CorVane\nGet-Date"));
  // The same rule passes here, which shows that the refusals above come from the spoiled values.
  // PowerShell reads the doubled quote in 'Cor''Vane' as one literal quote.
  auto quoted = aclAddRuleScript(good, "Cor'Vane");
  ASSERT_TRUE(quoted);
  EXPECT_NE(quoted->find("-InterfaceAlias 'Cor''Vane'"), std::string::npos) << *quoted;
}

}  // namespace
}  // namespace cv::platform::windows
