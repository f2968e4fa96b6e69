// Two devices on the mesh for real: each a corvane-service process with its own wireguard-go
// in a network namespace of its own (and its own wireguard-go socket folder, so both have
// "CorVane"), joined to corvane-lab, whose relay runs with real wireguard-go in the test's
// own namespace, the router between the devices. When the router drops UDP between the
// devices, the relay is the only path: a ping between the mesh addresses crosses it (TTL 63
// on arrival). When the devices know each other's endpoints and UDP passes, they go direct
// (TTL 64). With all UDP out of a device dropped, the relay path must find the lab's
// WebSocket at https://10.201.1.1/cv-relay, and find its way back when UDP returns.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "service/mesh/relay_env.hpp"
#include "service/mesh/two_device_mesh_fixture.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStepTimeout = 20s;
constexpr Duration kRebuildTimeout = 30s;
// The relay path's stale limit in the fallback scenario (200 s in production), and how long
// each move may take with it: the echo probe's 5 s, then this limit on each port.
constexpr std::chrono::seconds kShortStale{5};
constexpr Duration kFallbackTimeout = 60s;

struct MeshRelayEndToEnd : TwoDeviceMesh {

  // No direct path: the router forwards no UDP between the devices.
  void dropDirectUdp() {
    auto dropped = topology.run({"nft", "-f", "-"}, "table inet cvlab_nodirect {\n"
                                                    "  chain forward {\n"
                                                    "    type filter hook forward priority 0;\n"
                                                    "    meta l4proto udp drop\n"
                                                    "  }\n"
                                                    "}\n");
    ASSERT_TRUE(dropped) << dropped.error().message();
  }

  // The lab answers on https://10.201.1.1 (port 443), which also carries the relay's
  // WebSocket.
  void startLab(bool webSocket) {
    auto st = services.startLab(webSocket);
    ASSERT_TRUE(st) << st.error().message();
  }

  void start(lab::NetnsService& s, lab::NetnsServices::Env env = {}) {
    auto st = services.start(s, std::move(env));
    ASSERT_TRUE(st) << st.error().message();
  }
  void join(lab::NetnsService& s, const std::string& publicIp = "") {
    auto st = services.join(s, publicIp);
    ASSERT_TRUE(st) << st.error().message();
  }

  Json command(const lab::NetnsService& s, const Json& request) { return services.command(s, request); }
  Json status(const lab::NetnsService& s) { return services.status(s); }

  std::string ping(const lab::NetnsService& from, const lab::NetnsService& to) {
    auto ttl = topology.pingTtl(from.net.ns, to.meshIp);
    if (!ttl) ADD_FAILURE() << from.deviceId << " -> " << to.deviceId << ": " << ttl.error().message();
    return ttl ? *ttl : "";
  }

  // The relay's endpoint in the device's WireGuard, as wireguard-tools reads it.
  std::string relayEndpoint(const lab::NetnsService& s) {
    return services.peerEndpoint(s, topology.lab().relayPublicKey());
  }

  std::string interfaceAddress(const lab::NetnsService& s) {
    auto r = topology.run({"ip", "-n", s.net.ns, "-4", "-o", "addr", "show", "dev", lab::kMeshInterface});
    return r ? r->output : std::string();
  }
};

TEST_F(MeshRelayEndToEnd, TwoDevicesPingThroughTheRelayAndAgainAfterTheWatchdogRebuildsADeletedInterface) {
  ASSERT_NO_FATAL_FAILURE(dropDirectUdp());
  ASSERT_NO_FATAL_FAILURE(startLab(false));
  for (auto* s : {a, b}) ASSERT_NO_FATAL_FAILURE(start(*s));
  for (auto* s : {a, b}) ASSERT_NO_FATAL_FAILURE(join(*s));
  EXPECT_NE(a->meshIp, b->meshIp);
  for (auto* s : {a, b}) EXPECT_EQ(status(*s).value("mesh_status", ""), "running") << status(*s).dump();

  EXPECT_EQ(ping(*a, *b), "ttl=63");
  EXPECT_EQ(ping(*b, *a), "ttl=63");
  std::string relay = topology.relayDump();
  for (auto* s : {a, b}) EXPECT_NE(relay.find(s->meshIp + "/32"), std::string::npos) << relay;

  // The interface goes away under the service: the next round's watchdog rebuilds it with
  // the same address and re-applies the relay peer.
  auto deleted = topology.run({"ip", "-n", a->net.ns, "link", "del", lab::kMeshInterface});
  ASSERT_TRUE(deleted) << deleted.error().message();
  ASSERT_EQ(interfaceAddress(*a), "");
  bool rebuilt = false;
  auto deadline = std::chrono::steady_clock::now() + kRebuildTimeout;
  while (!rebuilt && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(command(*a, {{"cmd", "sync-now"}}).value("ok", false), true);
    std::this_thread::sleep_for(500ms);
    rebuilt = interfaceAddress(*a).find("inet " + a->meshIp + "/24") != std::string::npos &&
              status(*a).value("mesh_status", "") == "running";
  }
  ASSERT_TRUE(rebuilt) << interfaceAddress(*a) << status(*a).dump();
  auto log = readFile(a->logPath());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("watchdog detected problem"), std::string::npos);

  EXPECT_EQ(ping(*a, *b), "ttl=63");
  EXPECT_EQ(ping(*b, *a), "ttl=63");
}

TEST_F(MeshRelayEndToEnd, DevicesThatReachEachOtherGoDirectAndBackThroughTheRelayWhenTheirEndpointsAreHidden) {
  ASSERT_NO_FATAL_FAILURE(startLab(false));
  for (auto* s : {a, b}) ASSERT_NO_FATAL_FAILURE(start(*s));
  // Each tells the lab its address on its link, so each learns the other's endpoint.
  for (auto* s : {a, b}) ASSERT_NO_FATAL_FAILURE(join(*s, s->net.address));
  const std::string keyA = services.publicKey(*a), keyB = services.publicKey(*b);
  ASSERT_FALSE(keyA.empty());
  ASSERT_FALSE(keyB.empty());

  // The probe's handshake makes each the other's direct peer: its mesh /32 moves off the
  // relay onto the peer, at its address on the link.
  for (auto [self, peer, key] : {std::tuple{a, b, keyB}, std::tuple{b, a, keyA}}) {
    EXPECT_TRUE(services.syncUntil(*self, kStepTimeout,
                                   [&] { return services.peerAllowedIps(*self, key) == peer->meshIp + "/32"; }))
        << self->deviceId << ": " << services.wgShow(*self);
    EXPECT_TRUE(services.peerEndpoint(*self, key).starts_with(peer->net.address + ":")) << services.wgShow(*self);
  }
  EXPECT_EQ(ping(*a, *b), "ttl=64");
  EXPECT_EQ(ping(*b, *a), "ttl=64");

  // The lab no longer tells their endpoints: each takes the other off its device, and the
  // relay carries their traffic again.
  for (auto* s : {a, b}) topology.lab().setNetwork(s->deviceId, lab::LabDeviceNetwork{.hideEndpoint = true});
  for (auto [self, key] : {std::pair{a, keyB}, std::pair{b, keyA}}) {
    EXPECT_TRUE(services.syncUntil(*self, kStepTimeout,
                                   [&] { return services.wgShow(*self, {"peers"}).find(key) == std::string::npos; }))
        << self->deviceId << ": " << services.wgShow(*self);
  }
  EXPECT_EQ(ping(*a, *b), "ttl=63");
  EXPECT_EQ(ping(*b, *a), "ttl=63");
}

TEST_F(MeshRelayEndToEnd, WithAllUdpDroppedTheRelayMovesToTheWebSocketAndBackToItsPortWhenUdpReturns) {
  ASSERT_NO_FATAL_FAILURE(dropDirectUdp());
  ASSERT_NO_FATAL_FAILURE(startLab(true));
  lab::NetnsService& blocked = *a;
  // Every UDP datagram out of the device is dropped, but for loopback (the tunnel's).
  auto dropped = topology.run({"ip", "netns", "exec", blocked.net.ns, "nft", "-f", "-"},
                              "table inet cvlab_noudp {\n"
                              "  chain output {\n"
                              "    type filter hook output priority 0;\n"
                              "    oifname != \"lo\" meta l4proto udp drop\n"
                              "  }\n"
                              "}\n");
  ASSERT_TRUE(dropped) << dropped.error().message();
  ASSERT_NO_FATAL_FAILURE(start(blocked, {{mesh::kRelayStaleSecondsEnv, std::to_string(kShortStale.count())}}));
  ASSERT_NO_FATAL_FAILURE(start(*b));
  for (auto* s : {a, b}) ASSERT_NO_FATAL_FAILURE(join(*s));

  // The echo does not answer (start on 443), 443 goes stale, then the tunnel.
  ASSERT_TRUE(services.syncUntil(blocked, kFallbackTimeout, [&] {
    return services.savedRelayPort(blocked) == Json{{"preferred_port", 443}, {"tcp_mode", true}} &&
           relayEndpoint(blocked).starts_with("127.0.0.1:");
  })) << relayEndpoint(blocked) << " " << services.savedRelayPort(blocked).dump();
  EXPECT_EQ(ping(blocked, *b), "ttl=63");
  EXPECT_EQ(ping(*b, blocked), "ttl=63");

  auto lifted = topology.run({"ip", "netns", "exec", blocked.net.ns, "nft", "delete", "table", "inet", "cvlab_noudp"});
  ASSERT_TRUE(lifted) << lifted.error().message();
  std::string preferred = blocked.net.relaySide + ":51820";
  ASSERT_TRUE(services.syncUntil(blocked, kFallbackTimeout, [&] { return relayEndpoint(blocked) == preferred; }))
      << relayEndpoint(blocked);
  EXPECT_EQ(ping(blocked, *b), "ttl=63");
  auto log = readFile(blocked.logPath());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("leaving TCP mode, back to UDP/51820"), std::string::npos);
  EXPECT_TRUE(services.syncUntil(blocked, kStepTimeout,
                                 [&] { return services.savedRelayPort(blocked) == Json{{"preferred_port", 51820}}; }))
      << services.savedRelayPort(blocked).dump();
}

}  // namespace
}  // namespace cv
