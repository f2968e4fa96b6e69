/*
 * Drives the exit and VPN gateways through rounds, each one apply as after a registration, and
 * compares the exact network operations with the expected ones. Both roles share one
 * ForwardingSwitch and one fake network, so several tests check how a change in one role shows in
 * the other's calls. takeCalls() hands over the calls since its last use, and ignoring its result
 * discards the setup's calls; the log counts run over the whole test.
 */
#include "service/gateway_roles.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_gateway_network.hpp"
#include "testing/captured_log.hpp"

namespace cv::service {
namespace {

using platform::GatewayRole;
using Calls = std::vector<std::string>;
using Texts = std::vector<std::string>;

// Text that does not parse, such as "bad", still yields a peer, only without a mesh address, so
// the filter in gatewaySources is exercised too.
std::vector<mesh::MeshPeer> peers(std::initializer_list<const char*> meshIps) {
  std::vector<mesh::MeshPeer> out;
  for (const char* ip : meshIps) {
    mesh::MeshPeer peer;
    if (auto parsed = Ipv4::parse(ip)) peer.meshIp = *parsed;
    out.push_back(peer);
  }
  return out;
}

struct GatewayRolesTest : ::testing::Test {
  // Must stay above roles: members are built in this order, and roles keeps references to the
  // network.
  platform::FakeGatewayNetwork network;
  GatewayRoles roles{network};
  testing::CapturedLog log;
  Context ctx;
  std::vector<mesh::MeshPeer> current = peers({"100.64.0.5"});

  // The exit's apply answers ok even when the role could not be turned on, so the tests read the
  // outcome from the calls and the log.
  void exitRound(bool on) { ASSERT_TRUE(roles.exit.apply(ctx, on, current, "CorVane")); }
  void vpnRound(const Texts& subnets) { ASSERT_TRUE(roles.vpn.apply(ctx, subnets, current, "CorVane")); }
};

TEST_F(GatewayRolesTest, ExitAssertsForwardingEveryRoundAndRunsTheNatCommandsOnce) {
  exitRound(true);
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane", "forward eth0 CorVane []", "create exit [100.64.0.5]"}));
  EXPECT_EQ(log.count("[exit-gw] ENABLED \u2014 NAT 100.64.0.0/10 \u2192 eth0"), 1u);
  // The role is on and the peers are the same, so a round skips detection, creation and the source
  // update.
  for (int round = 0; round < 3; ++round) {
    exitRound(true);
    EXPECT_EQ(network.takeCalls(), (Calls{"forward eth0 CorVane []"})) << "round " << round;
  }
  // With no role left, the mesh adapter stops forwarding; the WAN's stays on.
  exitRound(false);
  EXPECT_EQ(network.takeCalls(), (Calls{"remove exit", "unforward CorVane"}));
  EXPECT_EQ(log.count("[exit-gw] DISABLED"), 1u);
  // Off while already off takes none of apply's branches, so forwarding is not touched a second
  // time.
  exitRound(false);
  EXPECT_EQ(network.takeCalls(), Calls{});
}

TEST_F(GatewayRolesTest, VpnComparesTheSortedListAndRecreatesItsNatOnlyForANewOne) {
  vpnRound({"192.168.77.0/24", "10.1.0.0/16"});
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane", "forward eth0 CorVane [10.1.0.0/16 192.168.77.0/24]",
                                        "create vpn [100.64.0.5]"}));
  EXPECT_EQ(log.count("[vpn-gw] ACTIVE \u2014 advertising [10.1.0.0/16 192.168.77.0/24] via eth0"), 1u);

  // The same networks in another order are no change: the NAT stays and ACTIVE is not logged
  // again.
  vpnRound({"10.1.0.0/16", "192.168.77.0/24"});
  EXPECT_EQ(network.takeCalls(), (Calls{"forward eth0 CorVane [10.1.0.0/16 192.168.77.0/24]"}));
  EXPECT_EQ(log.count("[vpn-gw] ACTIVE"), 1u);

  // One network fewer makes a new list, so the WAN is detected and the NAT created again, with no
  // separate remove call.
  vpnRound({"10.1.0.0/16"});
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane", "forward eth0 CorVane [10.1.0.0/16]", "create vpn [100.64.0.5]"}));
  EXPECT_EQ(log.count("[vpn-gw] ACTIVE \u2014 advertising [10.1.0.0/16] via eth0"), 1u);

  vpnRound({});
  EXPECT_EQ(network.takeCalls(), (Calls{"remove vpn", "unforward CorVane"}));
  EXPECT_EQ(log.count("[vpn-gw] DISABLED"), 1u);
  vpnRound({});
  EXPECT_EQ(network.takeCalls(), Calls{});
}

TEST_F(GatewayRolesTest, VpnOffRemovesOnlyItsOwnNatAndTheExitKeepsForwarding) {
  exitRound(true);
  vpnRound({"192.168.77.0/24"});
  network.takeCalls();

  // The exit still wants forwarding: it is asserted at once, without the VPN's networks.
  vpnRound({});
  EXPECT_EQ(network.takeCalls(), (Calls{"remove vpn", "forward eth0 CorVane []"}));
  EXPECT_EQ(network.nat(GatewayRole::Exit), (std::optional<Texts>{{"100.64.0.5"}}));
  EXPECT_FALSE(network.nat(GatewayRole::Vpn));
  exitRound(true);
  EXPECT_EQ(network.takeCalls(), (Calls{"forward eth0 CorVane []"}));

  // With the exit off as well, nothing asserts it any more.
  exitRound(false);
  // The VPN has been off since the earlier round, so both calls below come from the exit's round.
  vpnRound({});
  EXPECT_EQ(network.takeCalls(), (Calls{"remove exit", "unforward CorVane"}));
}

TEST_F(GatewayRolesTest, CannotDetectKeepsTheExitOffAndTheNextRoundTriesAgain) {
  network.setWan(fail("no default route found"));
  exitRound(true);
  // turnOn gave up before reconcile, so the exit's wish was not set and no forwarding call
  // appears.
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane"}));
  EXPECT_EQ(log.count("[exit-gw] cannot detect WAN interface: no default route found"), 1u);
  EXPECT_FALSE(network.nat(GatewayRole::Exit));
  // Off means an "off" registration has nothing to undo.
  exitRound(false);
  EXPECT_EQ(network.takeCalls(), Calls{});

  network.setWan(std::string("wlan0"));
  exitRound(true);
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane", "forward wlan0 CorVane []", "create exit [100.64.0.5]"}));
  EXPECT_EQ(log.count("[exit-gw] ENABLED"), 1u);
}

TEST_F(GatewayRolesTest, CannotDetectKeepsTheVpnsOldStateAndTheNextRoundTriesAgain) {
  vpnRound({"10.1.0.0/16"});
  network.takeCalls();
  network.setWan(fail("no default route found"));
  vpnRound({"10.2.0.0/16"});
  // Detection comes before anything is changed for the new list, so the old NAT stays in place.
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane"}));
  EXPECT_EQ(log.count("[vpn-gw] cannot detect WAN: no default route found"), 1u);
  EXPECT_EQ(network.nat(GatewayRole::Vpn), (std::optional<Texts>{{"100.64.0.5"}}));
  // The old list is still the one served: sent again, it is no change.
  vpnRound({"10.1.0.0/16"});
  // Detection would still fail at this point; the round succeeds because an unchanged list does
  // not need it, and forwarding goes to the remembered eth0.
  EXPECT_EQ(network.takeCalls(), (Calls{"forward eth0 CorVane [10.1.0.0/16]"}));

  network.setWan(std::string("eth1"));
  vpnRound({"10.2.0.0/16"});
  // The new WAN replaces eth0 in the shared switch, so forwarding is now asserted on eth1.
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane", "forward eth1 CorVane [10.2.0.0/16]", "create vpn [100.64.0.5]"}));
  EXPECT_EQ(log.count("[vpn-gw] ACTIVE \u2014 advertising [10.2.0.0/16] via eth1"), 1u);
}

TEST_F(GatewayRolesTest, OneNatPerPrefixFailsTheExitEveryRoundButTheVpnAcceptsAnExistingNat) {
  // From here on the fake refuses a second NAT for the mesh range.
  network.setOneNatPerPrefix(true);
  vpnRound({"10.1.0.0/16"});
  network.takeCalls();
  // enabled_ stays false after a failure, so each round repeats the whole attempt with its
  // clean-up and logs the failure once more: one line after round 1, two after round 2.
  for (int round = 1; round <= 2; ++round) {
    exitRound(true);
    // The VPN role still wants forwarding, so giving up the exit's wish asserts it again.
    EXPECT_EQ(network.takeCalls(),
              (Calls{"detect CorVane", "forward eth0 CorVane [10.1.0.0/16]", "create exit [100.64.0.5]", "remove exit",
                     "forward eth0 CorVane [10.1.0.0/16]"}));
    EXPECT_EQ(log.count("[exit-gw] enable failed: a NAT for 100.64.0.0/10 exists already"), size_t(round));
  }
  // The exit's clean-up removes by role, so the VPN's NAT survives it.
  EXPECT_TRUE(network.nat(GatewayRole::Vpn));
  EXPECT_EQ(log.count("[exit-gw] ENABLED"), 0u);

  // The other way round: the VPN gateway finds the exit's NAT covering the range.
  vpnRound({});
  exitRound(true);
  network.takeCalls();
  vpnRound({"10.1.0.0/16"});
  // The creation is refused, but "covers" finds the exit's NAT holding the range, so nothing is
  // removed and the role becomes active.
  EXPECT_EQ(network.takeCalls(),
            (Calls{"detect CorVane", "forward eth0 CorVane [10.1.0.0/16]", "create vpn [100.64.0.5]", "covers"}));
  EXPECT_EQ(log.count("[vpn-gw] enable failed"), 0u);
  // Two in all: one from the first round of this test and one from the last.
  EXPECT_EQ(log.count("[vpn-gw] ACTIVE \u2014 advertising [10.1.0.0/16] via eth0"), 2u);
}

TEST_F(GatewayRolesTest, AFailedVpnEnableRemovesItsNatAndTheNextRoundTriesAgain) {
  vpnRound({"10.1.0.0/16"});
  network.takeCalls();
  network.failOn("create vpn", "nft: Could not process rule");
  vpnRound({"10.2.0.0/16"});
  // No other NAT covers the range this time, so the failure stands. The VPN was the only role
  // wanting forwarding, and the mesh adapter stops forwarding as well.
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane", "forward eth0 CorVane [10.2.0.0/16]",
                                        "create vpn [100.64.0.5]", "covers", "remove vpn", "unforward CorVane"}));
  EXPECT_EQ(log.count("[vpn-gw] enable failed: nft: Could not process rule"), 1u);
  // Lifts the failure set above, so the same list can succeed now.
  network.failOn("", "");
  vpnRound({"10.2.0.0/16"});
  EXPECT_EQ(network.takeCalls(), (Calls{"detect CorVane", "forward eth0 CorVane [10.2.0.0/16]", "create vpn [100.64.0.5]"}));
}

// Only the current peers' mesh addresses may use a role: a new peer list reaches the NAT at
// the next round, another order or an address outside the mesh range changes nothing.
TEST_F(GatewayRolesTest, PeerListChangesUpdateTheAllowedSources) {
  current = peers({"100.64.0.7", "100.64.0.5", "192.168.1.5", "bad"});
  exitRound(true);
  vpnRound({"10.1.0.0/16"});
  EXPECT_EQ(network.nat(GatewayRole::Exit), (std::optional<Texts>{{"100.64.0.5", "100.64.0.7"}}));
  network.takeCalls();

  // Swapped and with one address twice, this still reduces to .5 and .7, so neither role sends an
  // update.
  current = peers({"100.64.0.5", "100.64.0.7", "100.64.0.7"});
  exitRound(true);
  vpnRound({"10.1.0.0/16"});
  // The first call is from the exit's round, yet it carries the VPN's network: the switch
  // remembers it and passes it on whichever role calls.
  EXPECT_EQ(network.takeCalls(), (Calls{"forward eth0 CorVane [10.1.0.0/16]", "forward eth0 CorVane [10.1.0.0/16]"}));

  current = peers({"100.64.0.5", "100.64.0.9"});
  // The failed update leaves the exit's remembered list as it was, so the next exit round sends
  // the same update again. The VPN keeps a list of its own and updates in its own round.
  network.failOn("update exit", "nft: busy");
  exitRound(true);
  EXPECT_EQ(log.count("[exit-gw] update allowed sources: nft: busy"), 1u);
  network.failOn("", "");
  exitRound(true);
  vpnRound({"10.1.0.0/16"});
  EXPECT_EQ(network.takeCalls(),
            (Calls{"forward eth0 CorVane [10.1.0.0/16]", "update exit [100.64.0.5 100.64.0.9]",
                   "forward eth0 CorVane [10.1.0.0/16]", "update exit [100.64.0.5 100.64.0.9]",
                   "forward eth0 CorVane [10.1.0.0/16]", "update vpn [100.64.0.5 100.64.0.9]"}));
  EXPECT_EQ(network.nat(GatewayRole::Exit), (std::optional<Texts>{{"100.64.0.5", "100.64.0.9"}}));
  EXPECT_EQ(network.nat(GatewayRole::Vpn), (std::optional<Texts>{{"100.64.0.5", "100.64.0.9"}}));

  // The mesh's stop: no peers, both roles off (the VPN's wish still stands between the two).
  current.clear();
  exitRound(false);
  vpnRound({});
  EXPECT_EQ(network.takeCalls(),
            (Calls{"remove exit", "forward eth0 CorVane [10.1.0.0/16]", "remove vpn", "unforward CorVane"}));
  // Once is enough: later rounds without a role leave it alone.
  exitRound(false);
  vpnRound({});
  EXPECT_EQ(network.takeCalls(), Calls{});
}

}  // namespace
}  // namespace cv::service
