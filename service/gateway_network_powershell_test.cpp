/*
 * Runs PowerShellGatewayNetwork on a fake process runner and checks which scripts it starts and
 * how it reads the replies. The expected scripts come from the same windows:: builders the class
 * uses, so these tests settle the order and handling of the scripts, not their text.
 */
#include "service/gateway_network_powershell.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"
#include "platform/windows/gateway_commands.hpp"

namespace cv::service {
namespace {

namespace windows = platform::windows;
using platform::GatewayRole;

std::vector<std::string> ps(const std::string& script) { return {"powershell", "-NoProfile", "-Command", script}; }

// The script is the last element of each argv, so tests can compare scripts without the powershell
// arguments in front.
std::vector<std::string> scripts(const platform::FakeProcessRunner& runner) {
  std::vector<std::string> out;
  for (const auto& argv : runner.argvs()) out.push_back(argv.back());
  return out;
}

TEST(PowerShellGatewayNetwork, DetectsTheWanAliasFromTheQueryOutput) {
  // The line end is trimmed but the space inside "Ethernet 2" stays. Output of line ends alone
  // counts as no route, and a non-zero exit gives the status without the output.
  struct Case {
    platform::FakeProcessRunner::Reply reply;
    std::string want;  // the alias, or the error
  } cases[] = {
      {{.output = "Ethernet 2\r\n"}, "Ethernet 2"},
      {{.output = "\r\n"}, "no default route found"},
      {{.exitCode = 1, .output = "Get-NetRoute : failed"}, "exit status 1"},
  };
  for (const auto& c : cases) {
    platform::FakeProcessRunner runner;
    runner.on(ps(windows::wanAliasScript()), c.reply);
    PowerShellGatewayNetwork network(runner);
    auto wan = network.detectWan(Context(), "CorVane");
    EXPECT_EQ(wan ? *wan : wan.error().message(), c.want);
  }
}

TEST(PowerShellGatewayNetwork, NatCreationRemovesALeftoverFirstAndWordsItsFailure) {
  platform::FakeProcessRunner runner;
  // The removal fails as well, and the creation must still run: only the second failure reaches
  // the caller.
  runner.on(ps(windows::natRemoveScript(GatewayRole::Exit)), {.exitCode = 1, .output = "no such NAT"});
  runner.on(ps(windows::natCreateScript(GatewayRole::Exit)),
            {.exitCode = 1, .output = "New-NetNat : The parameter is incorrect."});
  PowerShellGatewayNetwork network(runner);
  auto st = network.createNat(Context(), {.role = GatewayRole::Exit, .meshInterface = "CorVane"});
  ASSERT_FALSE(st);
  // The message has two layers: the runner's "powershell: exit status 1" with the output, and
  // "New-NetNat: " put in front by createNat.
  EXPECT_EQ(st.error().message(), "New-NetNat: powershell: exit status 1 \u2014 New-NetNat : The parameter is incorrect.");
  EXPECT_EQ(scripts(runner), (std::vector<std::string>{windows::natRemoveScript(GatewayRole::Exit),
                                                        windows::natCreateScript(GatewayRole::Exit)}));
}

// A NetNat cannot name its sources: a new peer list changes nothing on Windows. Forwarding
// is the WAN alias's alone.
TEST(PowerShellGatewayNetwork, ForwardsOnTheWanOnlyAndLeavesSourcesAlone) {
  platform::FakeProcessRunner runner;
  runner.on(ps(*windows::forwardingScript("Wi-Fi")));
  PowerShellGatewayNetwork network(runner);
  EXPECT_TRUE(network.enableForwarding(
      Context(), {.wan = "Wi-Fi", .meshInterface = "CorVane", .advertisedSubnets = {*Cidr::parse("10.1.0.0/16")}}));
  EXPECT_TRUE(network.updateNatSources(
      Context(), {.role = GatewayRole::Vpn, .meshInterface = "CorVane", .sources = {*Ipv4::parse("100.64.0.5")}}));
  // One script for two calls: the subnet and mesh interface added none, and updateNatSources
  // succeeded without a process.
  EXPECT_EQ(scripts(runner), (std::vector<std::string>{*windows::forwardingScript("Wi-Fi")}));
}

TEST(PowerShellGatewayNetwork, CoverageIsTheCheckScriptsExitStatus) {
  // Exit code 0 reads as covered and 1 as not covered.
  for (int exitCode : {0, 1}) {
    platform::FakeProcessRunner runner;
    runner.on(ps(windows::natCoversMeshPrefixScript()), {.exitCode = exitCode});
    PowerShellGatewayNetwork network(runner);
    EXPECT_EQ(network.natCoversMeshPrefix(Context()), exitCode == 0);
  }
}

}  // namespace
}  // namespace cv::service
