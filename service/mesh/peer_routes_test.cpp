/*
 * Drives PeerRoutes against a fake adapter and checks three views of the result: the fake's route
 * table, its recorded calls, and the captured log. The fixture holds the adapter, a LAN address
 * that tests can change, and the object under test. Each test runs several rounds on one object,
 * so later expectations depend on the records and log counts left by earlier steps.
 */
#include "service/mesh/peer_routes.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_adapter_config.hpp"
#include "testing/captured_log.hpp"

namespace cv::mesh {
namespace {

// The subnets must parse, because the result is dereferenced unchecked.
MeshPeer advertising(std::vector<std::string> subnets) {
  MeshPeer p;
  for (const auto& s : subnets) p.advertisedSubnets.push_back(*Cidr::parse(s));
  return p;
}

std::vector<std::string> routeTable(platform::FakeAdapterConfig& net) {
  std::vector<std::string> out;
  auto table = net.routes(Context(), "CorVane");
  for (const auto& c : *table) out.push_back(c.toString());
  return out;
}

// Picks the calls that start with "route " out of the fake's record, so the table reads made while
// checking do not count as writes.
std::vector<std::string> routeWrites(platform::FakeAdapterConfig& net) {
  std::vector<std::string> out;
  for (auto& c : net.calls())
    if (c.starts_with("route ")) out.push_back(c);
  return out;
}

struct PeerRoutesTest : ::testing::Test {
  platform::FakeAdapterConfig net;
  // The callback reads this member at the moment of the call, so a test can change or clear the
  // address between two calls. It is declared before routes, which captures the fixture.
  std::optional<Ipv4> lan = *Ipv4::parse("192.168.1.10");
  PeerRoutes routes{net, "CorVane", [this] { return lan; }};
  Context ctx;
  testing::CapturedLog log;

  void SetUp() override {
    // The number is the interface index: eth0 has 2, which is the "IF 2" in the LAN log lines
    // below.
    net.setInterfaces({{"lo", 1, true, {"127.0.0.1"}}, {"eth0", 2, true, {"192.168.1.10"}}, {"CorVane", 5, true, {"100.64.0.2"}}});
  }
};

TEST_F(PeerRoutesTest, AdvertisedSubnetsAreReconciledEachRound) {
  // Two peers with one subnet: one route.
  routes.reconcileAdvertisedRoutes(ctx, {advertising({"10.1.0.0/16"}), advertising({"10.1.0.0/16", "192.168.5.0/24"})});
  EXPECT_EQ(routeWrites(net),
            (std::vector<std::string>{"route add CorVane 10.1.0.0/16", "route add CorVane 192.168.5.0/24"}));
  EXPECT_EQ(log.count("[mesh] advertised-subnet route added: 10.1.0.0/16 via CorVane"), 1u);
  EXPECT_EQ(log.count("[mesh] advertised-subnet route added: 192.168.5.0/24 via CorVane"), 1u);

  // Nothing changed: checked, not added again.
  std::vector<MeshPeer> peers = {advertising({"10.1.0.0/16", "192.168.5.0/24"})};
  routes.reconcileAdvertisedRoutes(ctx, peers);
  EXPECT_EQ(routeWrites(net).size(), 2u);

  // A route that vanished (a rebuilt interface) is put back, without a second "added" line.
  ASSERT_TRUE(net.deleteRoute(ctx, "CorVane", *Cidr::parse("10.1.0.0/16")));
  routes.reconcileAdvertisedRoutes(ctx, peers);
  EXPECT_EQ(routeTable(net), (std::vector<std::string>{"192.168.5.0/24", "10.1.0.0/16"}));
  EXPECT_EQ(log.count("advertised-subnet route added: 10.1.0.0/16"), 1u);

  // A subnet nobody advertises any more is removed.
  routes.reconcileAdvertisedRoutes(ctx, {advertising({"10.1.0.0/16"})});
  EXPECT_EQ(routeTable(net), (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_EQ(log.count("[mesh] advertised-subnet route removed: 192.168.5.0/24"), 1u);

  // Stop removes the rest, silently.
  routes.removeAdvertisedRoutes(ctx);
  EXPECT_TRUE(routeTable(net).empty());
  EXPECT_TRUE(routes.advertisedRoutes().empty());
  // Only reconciliation logs a removed subnet; the final cleanup does not.
  EXPECT_EQ(log.count("route removed: 10.1.0.0/16"), 0u);
}

TEST_F(PeerRoutesTest, AFailedAddIsRetriedAndAnExistingRouteIsRecorded) {
  net.failNextRouteAdd("RTNETLINK answers: Network is unreachable");
  routes.reconcileAdvertisedRoutes(ctx, {advertising({"10.1.0.0/16"})});
  EXPECT_EQ(log.count("[mesh] advertised-subnet route add 10.1.0.0/16 via CorVane: exit status 2: RTNETLINK answers: "
                      "Network is unreachable"),
            1u);
  // A failed add leaves no record, which is why the next round tries again and logs the route as
  // new.
  EXPECT_TRUE(routes.advertisedRoutes().empty());
  routes.reconcileAdvertisedRoutes(ctx, {advertising({"10.1.0.0/16"})});
  EXPECT_EQ(routeTable(net), (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_EQ(log.count("[mesh] advertised-subnet route added: 10.1.0.0/16 via CorVane"), 1u);

  // Already in place (an earlier run): counts as added.
  ASSERT_TRUE(net.addRoute(ctx, "CorVane", *Cidr::parse("172.16.0.0/12")));
  routes.reconcileAdvertisedRoutes(ctx, {advertising({"10.1.0.0/16", "172.16.0.0/12"})});
  EXPECT_EQ(log.count("[mesh] advertised-subnet route added: 172.16.0.0/12 via CorVane"), 1u);
  EXPECT_EQ(routes.advertisedRoutes().size(), 2u);
}

TEST_F(PeerRoutesTest, LanPeersEndpointsArePinnedOnceToTheLanInterface) {
  routes.ensureLanRoute(ctx, *Endpoint::parse("192.168.1.20:51820"));
  // Same address with another port: the record is keyed by address, so there is neither a second
  // route nor a second log line.
  routes.ensureLanRoute(ctx, *Endpoint::parse("192.168.1.20:41000"));
  EXPECT_EQ(net.hostRoutes(), (std::vector<std::string>{"192.168.1.20 eth0"}));
  EXPECT_EQ(log.count("[mesh] LAN route added: 192.168.1.20 via IF 2"), 1u);

  // A name or IPv6 endpoint, or no LAN address, or no interface holding it: no route.
  routes.ensureLanRoute(ctx, *Endpoint::parse("nas.lan:51820"));
  routes.ensureLanRoute(ctx, *Endpoint::parse("[fd00::5]:51820"));
  lan = *Ipv4::parse("10.9.9.9");
  // Each failing case uses a fresh address. One already recorded would return before the LAN
  // address is even looked at.
  routes.ensureLanRoute(ctx, *Endpoint::parse("192.168.1.21:51820"));
  lan.reset();
  routes.ensureLanRoute(ctx, *Endpoint::parse("192.168.1.22:51820"));
  EXPECT_EQ(net.hostRoutes().size(), 1u);

  // A refused route is logged and not tried again for this device.
  lan = *Ipv4::parse("192.168.1.10");
  net.failNextRouteAdd("RTNETLINK answers: Invalid argument");
  routes.ensureLanRoute(ctx, *Endpoint::parse("192.168.1.23:51820"));
  // The refusal was recorded on the first call, so this one returns early and the failure is
  // logged once.
  routes.ensureLanRoute(ctx, *Endpoint::parse("192.168.1.23:51820"));
  EXPECT_EQ(log.count("[mesh] LAN route add 192.168.1.23 IF 2: exit status 2: RTNETLINK answers: Invalid argument"), 1u);
  EXPECT_EQ(net.hostRoutes().size(), 1u);

  routes.removeLanRoutes(ctx);
  EXPECT_TRUE(net.hostRoutes().empty());
  EXPECT_EQ(log.count("[mesh] LAN route removed: 192.168.1.20"), 1u);
  EXPECT_TRUE(routes.takeLanRoutes().empty());
}

}  // namespace
}  // namespace cv::mesh
