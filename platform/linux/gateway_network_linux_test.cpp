/*
 * Checks the gateway code without touching the host's network: a fake runner answers fixed command
 * lines and a fake forwarding object records which interfaces were switched on. The nft script is
 * compared as text, the WAN choice runs through a table of `ip` outputs, and the route parsers are
 * tried on input they must refuse. Command lines are spelled out word for word, so a change to the
 * arguments in the implementation has to be made here too.
 */
#include "platform/linux/gateway_network_linux.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_packet_forwarding.hpp"
#include "platform/fake/fake_process.hpp"

namespace cv::platform {
namespace {

// Dereferences the parse result unchecked, so it is meant only for literals that are valid
// addresses.
Ipv4 ip(const char* text) { return *Ipv4::parse(text); }

TEST(LinuxGatewayNat, TableHoldsThePeersAndDropsEveryOtherMeshSource) {
  auto script = gatewayNatScript(
      {.role = GatewayRole::Exit, .meshInterface = "CorVane", .sources = {ip("100.64.0.9"), ip("100.64.0.5"), ip("100.64.0.9")}});
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(*script,
            "table ip corvane_exitgw {}\n"
            "delete table ip corvane_exitgw\n"
            "table ip corvane_exitgw {\n"
            "  set peers {\n"
            "    type ipv4_addr\n"
            "    elements = { 100.64.0.5, 100.64.0.9 }\n"
            "  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority filter; policy accept;\n"
            "    iifname \"CorVane\" ip saddr != @peers counter drop\n"
            "  }\n"
            "  chain postrouting {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n"
            "    ip saddr @peers oifname != \"CorVane\" counter masquerade\n"
            "  }\n"
            "}\n");
  // No peers: an empty set (nft refuses an empty elements list), so every mesh source drops.
  auto empty = gatewayNatScript({.role = GatewayRole::Vpn, .meshInterface = "CorVane"});
  ASSERT_TRUE(empty);
  // The closing brace of the set directly follows its type, which shows that no blank or
  // half-written elements line is left behind.
  EXPECT_NE(empty->find("table ip corvane_vpngw {\n  set peers {\n    type ipv4_addr\n  }\n"), std::string::npos);
  EXPECT_EQ(empty->find("elements"), std::string::npos);
  // The quote would end the interface string inside the rules, so the script has to be refused
  // rather than escaped.
  EXPECT_FALSE(gatewayNatScript({.role = GatewayRole::Exit, .meshInterface = "Cor\"Vane"}));
}

// One row of the table below; the label becomes the test's name, so it must be unique and hold
// only letters, digits or underscores.
struct WanCase {
  const char* label;
  const char* routes;  // `ip -4 -j route show default`
  const char* want;    // the interface, or the error
};

class LinuxWanDetection : public ::testing::TestWithParam<WanCase> {};

// Runs the whole of detectWan, from the command through the JSON to the choice, so a row can fail
// in the parser as well as in the selection.
TEST_P(LinuxWanDetection, PicksTheLowestMetricOutsideTheMeshAndTunnels) {
  FakeProcessRunner runner;
  runner.on({"ip", "-4", "-j", "route", "show", "default"}, {.output = GetParam().routes});
  FakePacketForwarding forwarding;
  LinuxGatewayNetwork network(runner, forwarding,
                              {.isTun = [](const std::string& iface) { return iface.starts_with("tun"); }});
  auto wan = network.detectWan(Context(), "CorVane");
  // Success and failure are folded into one string, which lets a single want field serve both
  // kinds of row.
  EXPECT_EQ(wan ? *wan : wan.error().message(), GetParam().want);
}

// The metrics are chosen so that a missing filter changes the answer: in MeshAndTunnelsLeftOut,
// tun0 with metric 1 would beat eth0 with 100, and the mesh routes, which give no metric, would
// beat both. An unreachable route names no device, so in OnlyMeshAndUnreachable nothing is left to
// pick.
INSTANTIATE_TEST_SUITE_P(
    Routes, LinuxWanDetection,
    ::testing::Values(
        WanCase{"OneRoute", R"([{"dst":"default","gateway":"10.99.1.1","dev":"eth0","flags":[]}])", "eth0"},
        // iproute2 leaves out a metric of 0, so the route without one wins.
        WanCase{"OmittedMetricIsZero",
                R"([{"dst":"default","gateway":"192.168.1.1","dev":"wlan0","metric":600,"flags":[]},)"
                R"({"dst":"default","gateway":"10.99.1.1","dev":"eth0","flags":[]}])",
                "eth0"},
        WanCase{"MeshAndTunnelsLeftOut",
                R"([{"dst":"default","dev":"CorVane","scope":"link","flags":[]},)"
                R"({"dst":"default","dev":"CorVane2","scope":"link","flags":[]},)"
                R"({"dst":"default","dev":"tun0","scope":"link","metric":1,"flags":[]},)"
                R"({"dst":"default","gateway":"10.99.1.1","dev":"eth0","metric":100,"flags":[]}])",
                "eth0"},
        WanCase{"FirstAmongEquals",
                R"([{"dst":"default","gateway":"10.99.1.1","dev":"eth1","metric":5,"flags":[]},)"
                R"({"dst":"default","gateway":"10.99.2.1","dev":"eth0","metric":5,"flags":[]}])",
                "eth1"},
        WanCase{"MultipathFirstHop",
                R"([{"dst":"default","metric":3,"flags":[],"nexthops":[{"gateway":"10.99.1.1","dev":"eth2"}]}])", "eth2"},
        WanCase{"OnlyMeshAndUnreachable",
                R"([{"dst":"default","dev":"CorVane","scope":"link","flags":[]},)"
                R"({"type":"unreachable","dst":"default","metric":7,"flags":[]}])",
                "no default route found"},
        WanCase{"NoRoutes", "[]", "no default route found"},
        WanCase{"NameUnfitForACommand", R"([{"dst":"default","dev":"eth0/../x","flags":[]}])", "no default route found"}),
    [](const auto& info) { return std::string(info.param.label); });

// Three separate refusals: text that is not JSON, as `ip` prints without -j; valid JSON that is an
// object instead of a list; and a list whose route has no device. Each has its own message, so a
// log shows which step failed.
TEST(IpRouteJson, RefusesWhatIsNotAListOfRoutes) {
  auto text = parseDefaultRoutes("default via 10.99.1.1 dev eth0");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message().starts_with("read ip route output: invalid JSON")) << text.error().message();
  auto object = parseDefaultRoutes(R"({"dst":"default","dev":"eth0"})");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message(), "read ip route output: not a list of routes");
  auto none = parseRouteGetDevice(R"([{"type":"unreachable","dst":"10.9.0.0"}])");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "read ip route output: no device for the address");
}

TEST(LinuxGatewayNetwork, ForwardsOnTheWanTheMeshAndTheAdvertisedNetworksInterfaces) {
  FakeProcessRunner runner;
  runner.on({"ip", "-4", "-j", "route", "get", "192.168.77.0"},
            {.output = R"([{"dst":"192.168.77.0","dev":"eth1","prefsrc":"192.168.77.1","flags":[],"uid":0,"cache":[]}])"});
  runner.on({"ip", "-4", "-j", "route", "get", "10.1.0.0"},
            {.output = R"([{"dst":"10.1.0.0","gateway":"10.99.1.1","dev":"eth0","flags":[],"uid":0,"cache":[]}])"});
  // Exit status and output both reappear in the expected error, so the reader of a log sees the
  // command and its answer together.
  runner.on({"ip", "-4", "-j", "route", "get", "172.16.0.0"},
            {.exitCode = 2, .output = "RTNETLINK answers: Network is unreachable"});
  FakePacketForwarding forwarding;
  LinuxGatewayNetwork network(runner, forwarding);
  auto st = network.enableForwarding(
      Context(), {.wan = "eth0",
                  .meshInterface = "CorVane",
                  .advertisedSubnets = {*Cidr::parse("192.168.77.0/24"), *Cidr::parse("10.1.0.0/16"),
                                        *Cidr::parse("172.16.0.0/12")}});
  // The unreachable network is reported; every interface that could be found still forwards.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "route to 172.16.0.0/12: ip -4 -j route get 172.16.0.0: exit status 2: RTNETLINK answers: Network is "
            "unreachable");
  // Comparing the whole list fixes the order, WAN, mesh, then advertised networks, and shows that
  // eth0 is switched on once although two paths lead to it.
  EXPECT_EQ(forwarding.calls(), (std::vector<std::string>{"forward eth0", "forward CorVane", "forward eth1"}));
}

// Follows one role's table through creation and a change of sources, then tries removal with the
// two kinds of error that removeNat must tell apart.
TEST(LinuxGatewayNetwork, NatsAreTablesReplacedInOneScriptAndRemovedByName) {
  FakeProcessRunner runner;
  runner.on({"nft", "-f", "-"});
  runner.on({"nft", "delete", "table", "ip", "corvane_exitgw"},
            {.exitCode = 1, .output = "Error: Could not process rule: No such file or directory\n"});
  runner.on({"nft", "delete", "table", "ip", "corvane_vpngw"},
            {.exitCode = 1, .output = "Error: Could not process rule: Operation not permitted\n"});
  FakePacketForwarding forwarding;
  LinuxGatewayNetwork network(runner, forwarding);
  GatewayNat nat{.role = GatewayRole::Vpn, .meshInterface = "CorVane", .sources = {ip("100.64.0.5")}};
  ASSERT_TRUE(network.createNat(Context(), nat));
  nat.sources.push_back(ip("100.64.0.6"));
  ASSERT_TRUE(network.updateNatSources(Context(), nat));
  // Copied before the removals below, so the size of 2 counts just the create and the update, one
  // nft run for each.
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Spelled out again because nat has gained a second source since the first call.
  EXPECT_EQ(calls[0].stdinText, gatewayNatScript({.role = GatewayRole::Vpn, .meshInterface = "CorVane",
                                                  .sources = {ip("100.64.0.5")}}).value());
  EXPECT_EQ(calls[1].stdinText, gatewayNatScript(nat).value());

  EXPECT_TRUE(network.removeNat(Context(), GatewayRole::Exit));  // already gone
  // Both deletes exit with status 1; only the text of the output separates a missing table from a
  // refusal.
  auto refused = network.removeNat(Context(), GatewayRole::Vpn);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Operation not permitted"), std::string::npos);
}

// The third row has names that begin like the real ones, so a prefix or substring match would
// wrongly report coverage.
TEST(LinuxGatewayNetwork, EitherRolesTableCoversTheMeshRange) {
  struct Case {
    const char* tables;
    bool covered;
  } cases[] = {
      {"table ip corvane_exitgw\ntable ip nat\n", true},
      {"table ip corvane_vpngw\n", true},
      {"table ip corvane_exitgw_old\ntable ip corvane_acl\n", false},
      {"", false},
  };
  // Each row needs a runner of its own, since the same command gives a different answer every
  // time.
  for (const auto& c : cases) {
    FakeProcessRunner runner;
    runner.on({"nft", "list", "tables", "ip"}, {.output = c.tables});
    FakePacketForwarding forwarding;
    LinuxGatewayNetwork network(runner, forwarding);
    EXPECT_EQ(network.natCoversMeshPrefix(Context()), c.covered) << c.tables;
  }
}

}  // namespace
}  // namespace cv::platform
