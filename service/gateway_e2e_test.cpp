// The exit and VPN gateways on the real nft and /proc/sys, in network namespaces of their
// own. The test thread moves into a fresh namespace, the gateway, which holds "CorVane" (a
// veth whose other end, a named namespace, answers as the mesh addresses 100.64.0.5 and
// 100.64.0.6) and "wan0" (a veth to a second named namespace, the far host 10.99.1.1). The
// gateway's cheaper default route goes into CorVane, so finding the WAN has to skip it.
// The far host routes the mesh range back to the gateway, so traffic forwarded without
// translation would be answered, but it drops anything from 100.64.0.5 itself: a ping from
// there gets through only when masqueraded. Each reachability check is one ping with a
// one-second bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.hpp"
#include "platform/linux/gateway_network_linux.hpp"
#include "platform/linux/namespaces_linux.hpp"
#include "platform/linux/packet_forwarding_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "service/gateway_roles.hpp"

namespace cv::service {
namespace {

class GatewayNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!run({"nft", "--version"})) GTEST_SKIP() << "needs nft";
    ASSERT_TRUE(platform::enterNewNetworkNamespace());
    ASSERT_TRUE(run({"ip", "netns", "add", meshNs_}));
    meshNsMade_ = true;
    ASSERT_TRUE(run({"ip", "netns", "add", farNs_}));
    farNsMade_ = true;
    ASSERT_TRUE(run({"ip", "link", "set", "lo", "up"}));

    ASSERT_TRUE(run({"ip", "link", "add", "CorVane", "type", "veth", "peer", "name", "m0", "netns", meshNs_}));
    ASSERT_TRUE(run({"ip", "addr", "add", "100.64.0.1/24", "dev", "CorVane"}));
    ASSERT_TRUE(run({"ip", "link", "set", "CorVane", "up"}));
    ASSERT_TRUE(in(meshNs_, {"ip", "addr", "add", "100.64.0.5/24", "dev", "m0"}));
    ASSERT_TRUE(in(meshNs_, {"ip", "addr", "add", "100.64.0.6/24", "dev", "m0"}));
    ASSERT_TRUE(in(meshNs_, {"ip", "link", "set", "m0", "up"}));
    ASSERT_TRUE(in(meshNs_, {"ip", "route", "add", "default", "via", "100.64.0.1"}));

    ASSERT_TRUE(run({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "f0", "netns", farNs_}));
    ASSERT_TRUE(run({"ip", "addr", "add", "10.99.1.2/24", "dev", "wan0"}));
    ASSERT_TRUE(run({"ip", "link", "set", "wan0", "up"}));
    ASSERT_TRUE(run({"ip", "route", "add", "default", "dev", "CorVane", "metric", "5"}));
    ASSERT_TRUE(run({"ip", "route", "add", "default", "via", "10.99.1.1", "dev", "wan0", "metric", "10"}));
    ASSERT_TRUE(in(farNs_, {"ip", "addr", "add", "10.99.1.1/24", "dev", "f0"}));
    ASSERT_TRUE(in(farNs_, {"ip", "link", "set", "f0", "up"}));
    ASSERT_TRUE(in(farNs_, {"ip", "route", "add", "100.64.0.0/10", "via", "10.99.1.2"}));
    ASSERT_TRUE(in(farNs_, {"nft", "add table ip far; add chain ip far input { type filter hook input priority 0; }; "
                                   "add rule ip far input ip saddr 100.64.0.5 drop"}));

    // A new namespace may take its IPv4 settings from the machine's: start from none.
    ASSERT_TRUE(run({"sysctl", "-q", "-w", "net.ipv4.conf.all.forwarding=0"}));
    ASSERT_FALSE(reachesFar("100.64.0.6")) << "forwarded before any role";
  }
  void TearDown() override {
    if (meshNsMade_) (void)run({"ip", "netns", "del", meshNs_});
    if (farNsMade_) (void)run({"ip", "netns", "del", farNs_});
  }

  bool run(std::vector<std::string> argv) {
    auto r = runner_.run(ctx_, platform::ProcessSpec{.argv = std::move(argv)});
    return r && r->success();
  }
  std::string output(std::vector<std::string> argv) {
    auto r = runner_.run(ctx_, platform::ProcessSpec{.argv = std::move(argv)});
    return r && r->success() ? std::string(trimSpace(r->output)) : "failed";
  }
  bool in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return run(std::move(argv));
  }
  bool reachesFar(const std::string& from) {
    return in(meshNs_, {"ping", "-c1", "-W1", "-n", "-q", "-I", from, "10.99.1.1"});
  }
  bool tablePresent(const std::string& name) {
    for (const auto& line : split(output({"nft", "list", "tables", "ip"}), '\n'))
      if (trimSpace(line) == "table ip " + name) return true;
    return false;
  }
  std::string forwarding(const std::string& iface) {
    return output({"sysctl", "-n", "net.ipv4.conf." + iface + ".forwarding"});
  }
  static std::vector<mesh::MeshPeer> peers(std::initializer_list<const char*> meshIps) {
    std::vector<mesh::MeshPeer> out;
    for (const char* ip : meshIps) out.emplace_back().meshIp = *Ipv4::parse(ip);
    return out;
  }

  Context ctx_;
  platform::LinuxProcessRunner runner_;
  std::string meshNs_ = "cvgwm" + std::to_string(getpid());
  std::string farNs_ = "cvgwf" + std::to_string(getpid());
  bool meshNsMade_ = false;
  bool farNsMade_ = false;
  platform::LinuxPacketForwarding packetForwarding_{runner_};
  platform::LinuxGatewayNetwork network_{runner_, packetForwarding_};
  GatewayRoles roles_{network_};
};

TEST_F(GatewayNamespaceTest, ExitMasqueradesOnlyThePeersOutOfTheWan) {
  ASSERT_TRUE(roles_.exit.apply(ctx_, true, peers({"100.64.0.5"}), "CorVane"));
  EXPECT_TRUE(tablePresent("corvane_exitgw"));
  EXPECT_EQ(forwarding("wan0"), "1");
  EXPECT_EQ(forwarding("CorVane"), "1");
  EXPECT_EQ(forwarding("all"), "0");
  // The far host drops 100.64.0.5 itself, so this reply proves the translation.
  EXPECT_TRUE(reachesFar("100.64.0.5"));
  // Not a peer: dropped on the way in, although the far host would answer it.
  EXPECT_FALSE(reachesFar("100.64.0.6"));

  // The next registration lists it as a peer.
  ASSERT_TRUE(roles_.exit.apply(ctx_, true, peers({"100.64.0.5", "100.64.0.6"}), "CorVane"));
  EXPECT_TRUE(reachesFar("100.64.0.6"));
  EXPECT_TRUE(reachesFar("100.64.0.5"));
}

TEST_F(GatewayNamespaceTest, TurningOneRoleOffRemovesOnlyItsTable) {
  auto current = peers({"100.64.0.5"});
  ASSERT_TRUE(roles_.exit.apply(ctx_, true, current, "CorVane"));
  ASSERT_TRUE(roles_.vpn.apply(ctx_, {"10.99.1.0/24"}, current, "CorVane"));
  EXPECT_TRUE(tablePresent("corvane_exitgw"));
  EXPECT_TRUE(tablePresent("corvane_vpngw"));

  ASSERT_TRUE(roles_.vpn.apply(ctx_, {}, current, "CorVane"));
  EXPECT_FALSE(tablePresent("corvane_vpngw"));
  EXPECT_TRUE(tablePresent("corvane_exitgw"));
  EXPECT_TRUE(reachesFar("100.64.0.5"));

  // As at the mesh's stop: no peers, the role off.
  ASSERT_TRUE(roles_.exit.apply(ctx_, false, {}, "CorVane"));
  EXPECT_FALSE(tablePresent("corvane_exitgw"));
  EXPECT_FALSE(reachesFar("100.64.0.5"));
}

}  // namespace
}  // namespace cv::service
