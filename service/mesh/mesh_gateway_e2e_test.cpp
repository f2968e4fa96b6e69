// A device that routes for its peers, with real corvane-service processes, wireguard-go, ip
// and nft in network namespaces. As exit gateway, device b carries device a's internet
// traffic: a's own route to the "internet" host is dropped at the router, so a reaches it
// only through b, and the host's whoami then names b's address. As subnet router, device b
// serves a LAN behind it (192.168.77.0/24) to device a across the relay; the LAN's host has
// no route back to the mesh, so its answers reach a only when b translates them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "service/mesh/two_device_mesh_fixture.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStepTimeout = 20s;
const std::string kLanPrefix = "192.168.77";
const std::string kLanSubnet = kLanPrefix + ".0/24";
const std::string kLanHost = kLanPrefix + ".10";

struct MeshGatewayEndToEnd : TwoDeviceMesh {
  void SetUp() override {
    auto socat = runner.run(Context::background().withTimeout(kStepTimeout),
                            platform::ProcessSpec{.argv = {"socat", "-V"}});
    if (!socat || !socat->success()) GTEST_SKIP() << "needs socat";
    TwoDeviceMesh::SetUp();
  }

  void startAndJoin(bool directPath) {
    auto st = services.startLab(false);
    ASSERT_TRUE(st) << st.error().message();
    for (auto* s : {a, b}) {
      auto started = services.start(*s);
      ASSERT_TRUE(started) << started.error().message();
    }
    for (auto* s : {a, b}) {
      auto joined = services.join(*s, directPath ? s->net.address : "");
      ASSERT_TRUE(joined) << joined.error().message();
    }
  }

  // What the internet's whoami says the device's connection came from; "" when it cannot
  // be reached within two seconds.
  std::string whoami(const lab::NetnsService& s) {
    auto r = runner.run(Context::background().withTimeout(kStepTimeout),
                        platform::ProcessSpec{.argv = {"ip", "netns", "exec", s.net.ns, "socat", "-u", "-T2",
                                                       std::string("TCP:") + lab::kInternetAddress + ":" +
                                                           std::to_string(lab::kWhoamiPort) + ",connect-timeout=2",
                                                       "STDOUT"}});
    return r && r->success() ? std::string(trimSpace(r->output)) : std::string();
  }
  // Asks again while the answer is not `want` (a first handshake takes a moment).
  std::string whoamiUntil(const lab::NetnsService& s, const std::string& want) {
    std::string seen;
    for (int i = 0; i < 10 && (seen = whoami(s)) != want; i++) std::this_thread::sleep_for(500ms);
    return seen;
  }

  std::string log(const lab::NetnsService& s) {
    auto text = readFile(s.logPath());
    return text ? *text : std::string();
  }
  bool logShows(const lab::NetnsService& s, const std::string& line) {
    return services.syncUntil(s, kStepTimeout, [&] { return log(s).find(line) != std::string::npos; });
  }

  std::string nft(const lab::NetnsService& s, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", s.net.ns, "nft"});
    auto r = topology.run(args);
    return r ? r->output : r.error().message();
  }
  // The packets the device's gateway table counted in its masquerade rule.
  long long masqueraded(const lab::NetnsService& s, const std::string& table) {
    std::string listed = nft(s, {"list", "table", "ip", table});
    long long total = 0;
    for (auto& line : split(listed, '\n')) {
      if (line.find("masquerade") == std::string::npos) continue;
      auto at = line.find("counter packets ");
      if (at == std::string::npos) continue;
      total += std::atoll(line.c_str() + at + std::string_view("counter packets ").size());
    }
    return total;
  }

  std::string meshRoute(const lab::NetnsService& s, const std::string& prefix) {
    auto r = topology.run({"ip", "-n", s.net.ns, "-4", "route", "show", "exact", prefix, "dev", lab::kMeshInterface});
    return r ? std::string(trimSpace(r->output)) : std::string();
  }

  bool twoSyncRounds(const lab::NetnsService& s) {
    for (int i = 0; i < 2; i++) {
      size_t before = topology.lab().registrations().size();
      if (services.command(s, {{"cmd", "sync-now"}}).value("ok", false) != true) return false;
      if (!topology.lab().waitForRegistrations(before + 1, kStepTimeout)) return false;
    }
    return true;
  }
};

TEST_F(MeshGatewayEndToEnd, ExitGatewayCarriesTheInternetTrafficUntilItIsCleared) {
  ASSERT_TRUE(topology.addInternet());
  // Device a's own way to the internet host is closed at the router.
  auto dropped = topology.run({"nft", "-f", "-"}, "table inet cvlab_noexit {\n"
                                                  "  chain forward {\n"
                                                  "    type filter hook forward priority 0;\n"
                                                  "    ip saddr " + a->net.address + " ip daddr " +
                                                      lab::kInternetAddress + " drop\n"
                                                  "  }\n"
                                                  "}\n");
  ASSERT_TRUE(dropped) << dropped.error().message();
  ASSERT_NO_FATAL_FAILURE(startAndJoin(true));
  topology.lab().setDeviceBlocks(b->deviceId, R"({"is_exit_gateway":true})");
  ASSERT_TRUE(logShows(*b, "[exit-gw] ENABLED")) << log(*b);
  EXPECT_EQ(whoami(*b), b->net.address);
  EXPECT_EQ(whoami(*a), "");

  const std::string keyA = services.publicKey(*a), keyB = services.publicKey(*b);
  ASSERT_FALSE(keyA.empty());
  ASSERT_FALSE(keyB.empty());
  // The exit needs the direct path: a reaches the gateway at its endpoint, and b takes a's
  // packets on that path once a's mesh address is on a's peer there.
  for (auto [self, peer, key] : {std::tuple{a, b, keyB}, std::tuple{b, a, keyA}}) {
    ASSERT_TRUE(services.syncUntil(*self, kStepTimeout,
                                   [&] { return services.peerAllowedIps(*self, key) == peer->meshIp + "/32"; }))
        << self->deviceId << ": " << services.wgShow(*self);
  }
  Json set = services.command(*a, {{"cmd", "set-gateway"}, {"gateway_pub_key", keyB}, {"gateway_mesh_ip", b->meshIp}});
  ASSERT_EQ(set.value("ok", false), true) << set.dump();
  EXPECT_EQ(whoamiUntil(*a, b->net.address), b->net.address);
  EXPECT_GT(masqueraded(*b, "corvane_exitgw"), 0) << nft(*b, {"list", "ruleset"});

  // Sync rounds send the gateway peer's text again; the exit route must stay on it.
  ASSERT_TRUE(twoSyncRounds(*a));
  EXPECT_EQ(whoamiUntil(*a, b->net.address), b->net.address) << services.wgShow(*a);
  EXPECT_NE(services.peerAllowedIps(*a, keyB).find("0.0.0.0/0"), std::string::npos) << services.wgShow(*a);

  Json cleared = services.command(*a, {{"cmd", "clear-gateway"}});
  EXPECT_EQ(cleared.value("ok", false), true) << cleared.dump();
  EXPECT_EQ(whoami(*a), "");
  EXPECT_EQ(services.peerAllowedIps(*a, keyB), b->meshIp + "/32") << services.wgShow(*a);
  EXPECT_EQ(meshRoute(*a, "0.0.0.0/1"), "");
  EXPECT_EQ(meshRoute(*a, "128.0.0.0/1"), "");
}

TEST_F(MeshGatewayEndToEnd, SubnetRouterServesItsLanAcrossTheRelayUntilTheSubnetIsWithdrawn) {
  auto lan = topology.addLanBehind(1, kLanPrefix);
  ASSERT_TRUE(lan) << lan.error().message();
  ASSERT_NO_FATAL_FAILURE(startAndJoin(false));
  topology.lab().setNetwork(b->deviceId, lab::LabDeviceNetwork{.advertisedSubnets = {kLanSubnet}});
  topology.lab().setDeviceBlocks(b->deviceId, R"({"my_advertised_subnets":[")" + kLanSubnet + R"("]})");
  ASSERT_TRUE(logShows(*b, "[vpn-gw] ACTIVE")) << log(*b);
  // Device a learns the subnet from b's next registration onwards.
  ASSERT_TRUE(services.syncUntil(*a, kStepTimeout, [&] { return !meshRoute(*a, kLanSubnet).empty(); }))
      << services.wgShow(*a);

  auto ttl = topology.pingTtl(a->net.ns, kLanHost);
  EXPECT_TRUE(ttl) << ttl.error().message();
  EXPECT_GT(masqueraded(*b, "corvane_vpngw"), 0) << nft(*b, {"list", "ruleset"});

  topology.lab().setNetwork(b->deviceId, lab::LabDeviceNetwork{});
  topology.lab().setDeviceBlocks(b->deviceId, "");
  EXPECT_TRUE(logShows(*b, "[vpn-gw] DISABLED")) << log(*b);
  // With no role left, nothing that enters from the mesh is forwarded any more.
  auto forwarding = topology.run({"ip", "netns", "exec", b->net.ns, "cat",
                                  std::string("/proc/sys/net/ipv4/conf/") + lab::kMeshInterface + "/forwarding"});
  EXPECT_EQ(forwarding ? std::string(trimSpace(forwarding->output)) : forwarding.error().message(), "0");
  EXPECT_TRUE(services.syncUntil(*a, kStepTimeout, [&] { return meshRoute(*a, kLanSubnet).empty(); }))
      << meshRoute(*a, kLanSubnet);
  EXPECT_FALSE(topology.pingTtl(a->net.ns, kLanHost, 1));
}

}  // namespace
}  // namespace cv
