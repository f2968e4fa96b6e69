/*
 * Drives DirectPeerPaths with a fake device, fake network configuration and manual clock, and
 * checks the exact configuration texts it sends. A fixture owns these parts and remembers how many
 * texts have been seen, so each check covers only what the last step sent. One table walks the
 * probe states through a single sync round; separate tests cover first configuration, removals,
 * prefixes held by the exit client, malformed registrations, handshake ages and a rebuilt device.
 * Time passes only when a test advances the clock, so the age limits can be hit to the second.
 */
#include "service/mesh/peer_paths.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/fake_adapter_config.hpp"
#include "platform/fake/fake_wireguard.hpp"
#include "service/mesh/mesh_json.hpp"
#include "testing/captured_log.hpp"

namespace cv::mesh {
namespace {

using namespace std::chrono_literals;

// Fills all 32 key bytes with n, so a small number identifies a peer throughout the tests and keys
// sort by that number.
std::string keyBase64(int n) { return base64Encode(std::string(32, char(n))); }
WgKey key(int n) { return *WgKey::fromBase64(keyBase64(n)); }

// An empty endpoint makes a relay-only peer. The other texts must parse, since the results are
// dereferenced unchecked.
MeshPeer makePeer(std::string name, int keyByte, std::string meshIp, std::string endpoint, bool lan = false,
                  std::vector<std::string> subnets = {}) {
  MeshPeer p;
  p.deviceName = std::move(name);
  p.wgPubKey = keyBase64(keyByte);
  p.key = WgKey::fromBase64(p.wgPubKey);
  p.meshIp = *Ipv4::parse(meshIp);
  if (!endpoint.empty()) p.endpoint = *Endpoint::parse(endpoint);
  p.isLan = lan;
  for (const auto& s : subnets) p.advertisedSubnets.push_back(*Cidr::parse(s));
  return p;
}

// Whole texts are compared, so the order of the lines counts here. There is no allowed-IP line: a
// probe leaves whatever list the peer already has.
std::string probeText(int k, const std::string& endpoint) {
  return "public_key=" + key(k).hex() + "\npersistent_keepalive_interval=25\nendpoint=" + endpoint + "\n";
}
// The replace line comes before the new prefixes, so the old list is cleared first and the given
// lines become the complete list.
std::string directText(int k, const std::string& lines) {
  return "public_key=" + key(k).hex() + "\nreplace_allowed_ips=true\n" + lines + "persistent_keepalive_interval=25\n";
}
// Replacing the list with nothing takes the traffic away but leaves the peer and its endpoint in
// place, so handshakes can go on.
std::string downgradeText(int k) { return directText(k, ""); }
std::string removeText(int k) { return "public_key=" + key(k).hex() + "\nremove=true\n"; }

// Tests write held directly to play the exit client taking or releasing prefixes between rounds.
struct FakeExit final : ExitPeerPrefixes {
  std::map<std::string, std::vector<Cidr>> held;
  std::vector<Cidr> heldFor(const WgKey& k) override {
    auto it = held.find(k.hex());
    return it == held.end() ? std::vector<Cidr>{} : it->second;
  }
};

const std::string kDeskEndpoint = "198.51.100.7:51820";
const std::string kDeskRoamed = "203.0.113.9:41000";
// The mesh address comes first and the advertised subnet second, as a promotion writes them.
const std::string kDeskDirectLines = "allowed_ip=100.64.0.3/32\nallowed_ip=10.1.0.0/16\n";

// Members are destroyed in reverse order, so paths goes before the clock, network, handle and exit
// it refers to. Keep it declared after them.
struct PeerPathsFixture {
  ManualClock clock;
  platform::FakeWireGuardFactory wireguard;
  platform::FakeAdapterConfig net;
  DeviceHandle handle{"CorVane"};
  std::shared_ptr<platform::FakeWireGuardState> dev;
  FakeExit exit;
  std::map<std::string, std::vector<std::string>> dns;
  std::optional<Ipv4> lanAddress = *Ipv4::parse("192.168.1.10");
  Context ctx;
  testing::CapturedLog log;
  std::unique_ptr<DirectPeerPaths> paths;
  size_t seen = 0;

  PeerPathsFixture() {
    // eth0 carries the same address that lanAddress returns, which is how a LAN peer's host route
    // ends up on eth0 in the rebuild test.
    net.setInterfaces({{"lo", 1, true, {"127.0.0.1"}}, {"eth0", 2, true, {"192.168.1.10"}}, {"CorVane", 5, true, {"100.64.0.2"}}});
    installDevice();
    paths = std::make_unique<DirectPeerPaths>(PeerPathDeps{
        .net = net,
        .clock = clock,
        .interfaceName = "CorVane",
        .resolve = [this](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
          // Names a test has not entered in dns fail to resolve. The lambda captures this, so the
          // fixture must stay where it was built.
          auto it = dns.find(host);
          if (it == dns.end()) return fail("no such host");
          return it->second;
        },
        .lanAddress = [this] { return lanAddress; },
        .exit = &exit,
    });
  }
  // Used both for the first device and for a rebuild. The new device has received nothing yet, so
  // the count of seen texts starts again at zero.
  void installDevice() {
    auto d = wireguard.createTun(ctx, "CorVane", 1420);
    handle.install(std::shared_ptr<platform::WireGuardDevice>(std::move(*d)));
    dev = wireguard.last();
    seen = 0;
  }
  // The texts the current device received since the last call.
  std::vector<std::string> newTexts() {
    // If the device has five texts and three were seen, the last two are returned and the count
    // becomes five. Calling it without using the result discards the texts so far.
    auto all = dev->texts();
    std::vector<std::string> out(all.begin() + long(seen), all.end());
    seen = all.size();
    return out;
  }
  void handshakeAgo(int k, Duration age) {
    // The handshake is stored as a fixed point in time, in whole seconds, so advancing the clock
    // afterwards makes it older.
    auto at = std::chrono::duration_cast<std::chrono::seconds>((clock.now() - age).time_since_epoch()).count();
    dev->setHandshake(key(k).hex(), at);
  }
  std::vector<std::string> allowedIps(int k) { return dev->peers()[key(k).hex()].allowedIps; }
};

// ---- the probe state machine, one sync round from a given state ----

enum class Age { Seconds, Never, Unreadable, NotInDevice };
// One row: the state before the round, what the device and the registration then say, and the
// texts, probe state and log line that must follow.
struct EdgeCase {
  const char* name;
  // When true, the peer is first promoted by a real sync round rather than by setting its state by
  // hand.
  bool startDirect;
  Age age;
  // Used only with Age::Seconds; the other rows leave it at 0.
  int ageSec;
  bool roam;  // the registration gives a new endpoint
  std::vector<std::string> texts;  // with KEY for peer 1's texts, built below
  bool direct;
  std::string endpoint;
  const char* logged;  // a line that must appear, or ""
};

// Turns the short names of the table into full texts. The lookup with at() throws on an unknown
// name, so a misspelt row cannot pass unnoticed.
std::vector<std::string> expected(const std::vector<std::string>& names) {
  std::map<std::string, std::string> t = {{"probe", probeText(1, kDeskEndpoint)},
                                          {"probe roamed", probeText(1, kDeskRoamed)},
                                          {"direct", directText(1, kDeskDirectLines)},
                                          {"downgrade", downgradeText(1)},
                                          {"remove", removeText(1)}};
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(t.at(n));
  return out;
}

struct ProbeEdgeTest : ::testing::TestWithParam<EdgeCase> {};

// Brings the peer to the starting state, changes one or two conditions, runs exactly one sync
// round and compares everything that round may touch.
TEST_P(ProbeEdgeTest, OneRound) {
  const auto& c = GetParam();
  PeerPathsFixture f;
  auto desk = makePeer("desk", 1, "100.64.0.3", kDeskEndpoint, false, {"10.1.0.0/16"});
  f.paths->applyPeers(f.ctx, f.handle, {desk});
  ASSERT_EQ(f.newTexts(), expected({"probe"}));
  if (c.startDirect) {
    f.handshakeAgo(1, 10s);
    f.paths->syncPeers(f.ctx, f.handle, {desk}, std::nullopt);
    ASSERT_EQ(f.newTexts(), expected({"direct"}));
    ASSERT_TRUE(f.paths->probes().at(key(1).hex()).direct);
  }
  // The handshake used for the promotion is now over an hour old, so it cannot count as fresh in
  // the round under test.
  f.clock.advance(1h);
  switch (c.age) {
    case Age::Seconds: f.handshakeAgo(1, std::chrono::seconds(c.ageSec)); break;
    case Age::Never: f.dev->setHandshake(key(1).hex(), 0); break;
    case Age::Unreadable: f.dev->failGets(true); break;
    // The test itself removes the peer here, and the extra newTexts call keeps that removal out of
    // the comparison below.
    case Age::NotInDevice: ASSERT_TRUE(f.dev->set(removeText(1))); f.newTexts(); break;
  }
  // Only the registration changes; the device still has the old endpoint until the round decides
  // what to do.
  if (c.roam) desk.endpoint = *Endpoint::parse(kDeskRoamed);
  f.paths->syncPeers(f.ctx, f.handle, {desk}, std::nullopt);

  EXPECT_EQ(f.newTexts(), expected(c.texts));
  auto probes = f.paths->probes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes.at(key(1).hex()).direct, c.direct);
  EXPECT_EQ(probes.at(key(1).hex()).endpoint, c.endpoint);
  // An empty text means that the row makes no claim about the log.
  if (*c.logged) EXPECT_EQ(f.log.count(c.logged), 1u) << c.logged;
}

// The pairs 150/151 and 200/201 show that both limits are inclusive. An unreadable configuration
// leaves a probe alone but downgrades a direct peer, and the age in that log line is "0s" because
// the special negative value rounds to zero. Roaming is left undisturbed only for a direct peer
// whose handshake is at most 150 s old, so the row at 151 s probes again although it is below the
// 200 s limit.
INSTANTIATE_TEST_SUITE_P(
    Edges, ProbeEdgeTest,
    ::testing::Values(
        EdgeCase{"promoted_at_150s", false, Age::Seconds, 150, false, {"direct"}, true, kDeskEndpoint,
                 "[mesh] peer desk                 → 100.64.0.3 (WAN DIRECT: 198.51.100.7:51820, handshake 2m30s ago)"},
        EdgeCase{"not_promoted_at_151s", false, Age::Seconds, 151, false, {}, false, kDeskEndpoint, ""},
        EdgeCase{"never_handshaked_keeps_probing", false, Age::Never, 0, false, {}, false, kDeskEndpoint, ""},
        EdgeCase{"unreadable_keeps_probing", false, Age::Unreadable, 0, false, {}, false, kDeskEndpoint, ""},
        EdgeCase{"stays_direct_at_200s", true, Age::Seconds, 200, false, {}, true, kDeskEndpoint, ""},
        EdgeCase{"downgraded_at_201s", true, Age::Seconds, 201, false, {"downgrade"}, false, kDeskEndpoint,
                 "[mesh] peer desk WAN handshake stale (3m21s), downgrading to relay"},
        EdgeCase{"downgraded_when_unreadable", true, Age::Unreadable, 0, false, {"downgrade"}, false, kDeskEndpoint,
                 "[mesh] peer desk WAN handshake stale (0s), downgrading to relay"},
        EdgeCase{"direct_roaming_with_fresh_handshake_only_updates", true, Age::Seconds, 100, true, {}, true,
                 kDeskRoamed, ""},
        EdgeCase{"direct_roaming_with_stale_handshake_reprobes", true, Age::Seconds, 151, true,
                 {"remove", "probe roamed"}, false, kDeskRoamed, "(WAN probe: 203.0.113.9:41000)"},
        EdgeCase{"probing_roam_reprobes", false, Age::Seconds, 10, true, {"remove", "probe roamed"}, false,
                 kDeskRoamed, ""},
        EdgeCase{"peer_lost_by_device_is_probed_again", true, Age::NotInDevice, 0, false, {"probe"}, false,
                 kDeskEndpoint, ""}),
    [](const ::testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

// ---- first configuration ----

TEST(PeerPathsTest, ApplyProbesPeersWithEndpointsOnly) {
  // Of the five peers only desk and nas can be probed: phone has no endpoint, broken has no key,
  // and the name of gone does not resolve.
  PeerPathsFixture f;
  f.dns["nas.lan"] = {"192.168.1.30", "192.168.1.31"};
  MeshPeer badKey = makePeer("broken", 9, "100.64.0.9", kDeskEndpoint);
  // An empty key is how a peer with an unusable public key reaches the path code.
  badKey.key.reset();
  f.paths->applyPeers(f.ctx, f.handle,
                      {makePeer("desk", 1, "100.64.0.3", kDeskEndpoint), makePeer("phone", 2, "100.64.0.4", ""),
                       badKey, makePeer("nas", 3, "100.64.0.5", "nas.lan:51820", true),
                       makePeer("gone", 4, "100.64.0.6", "gone.example:51820")});
  EXPECT_EQ(f.newTexts(), (std::vector<std::string>{probeText(1, kDeskEndpoint), probeText(3, "192.168.1.30:51820")}));
  EXPECT_EQ(f.log.count("[mesh] peer desk                 → 100.64.0.3 (WAN probe: 198.51.100.7:51820)"), 1u);
  EXPECT_EQ(f.log.count("[mesh] peer phone                → 100.64.0.4 (relay only, no direct endpoint)"), 1u);
  EXPECT_EQ(f.log.count("[mesh] invalid key for peer broken"), 1u);
  EXPECT_EQ(f.log.count("[mesh] peer nas                  → 100.64.0.5 (LAN probe: nas.lan:51820)"), 1u);
  // A host name that does not resolve: no probe, no state, no log line.
  EXPECT_EQ(f.log.count("gone"), 0u);
  auto probes = f.paths->probes();
  EXPECT_EQ(probes.size(), 2u);
  EXPECT_FALSE(probes.contains(key(4).hex()));
  // The LAN peer's endpoint is a name: no host route for it.
  EXPECT_TRUE(f.net.hostRoutes().empty());

  // Without a device nothing is sent and nothing is recorded.
  PeerPathsFixture g;
  // The handle itself stays valid but holds no device. The peer advertises a subnet, so the empty
  // call list below also shows that no route was touched.
  g.handle.release();
  g.paths->applyPeers(g.ctx, g.handle, {makePeer("desk", 1, "100.64.0.3", kDeskEndpoint, false, {"10.1.0.0/16"})});
  EXPECT_TRUE(g.paths->probes().empty());
  EXPECT_TRUE(g.net.calls().empty());
}

TEST(PeerPathsTest, AFailedProbeIsLoggedAndLeavesNoState) {
  PeerPathsFixture f;
  // Only one set fails, so the same peer can be accepted in the second round.
  f.dev->failNextSet();
  f.paths->applyPeers(f.ctx, f.handle, {makePeer("desk", 1, "100.64.0.3", kDeskEndpoint)});
  EXPECT_EQ(f.log.count("[mesh] WAN probe desk: errno=-22"), 1u);
  EXPECT_TRUE(f.paths->probes().empty());
  // The next round starts the probe again.
  f.paths->syncPeers(f.ctx, f.handle, {makePeer("desk", 1, "100.64.0.3", kDeskEndpoint)}, std::nullopt);
  // syncPeers found no entry for the peer and therefore treated it as new.
  EXPECT_EQ(f.paths->probes().size(), 1u);
}

// ---- removals ----

TEST(PeerPathsTest, SyncRemovesPeersThatLostTheirPathOrLeft) {
  // Covers each reason for removal in one round, next to a relay peer that must stay.
  PeerPathsFixture f;
  MeshRelay relay{keyBase64(7), "relay.example:51820"};
  f.dev->setHandshake(key(7).hex(), 0);  // the relay peer, added by the relay path
  f.dev->setHandshake(key(8).hex(), 0);  // a device that is no longer registered
  auto desk = makePeer("desk", 1, "100.64.0.3", kDeskEndpoint);
  auto laptop = makePeer("laptop", 2, "100.64.0.4", "198.51.100.8:51820");
  f.paths->applyPeers(f.ctx, f.handle, {desk, laptop});
  f.newTexts();

  desk.endpoint.reset();  // relay only from now on; laptop leaves the list
  f.paths->syncPeers(f.ctx, f.handle, {desk}, relay);
  // The order shows the three passes: peer 1 lost its endpoint, peer 2 had a probe but left the
  // list, and peer 8 was known only to the device. The relay's key 7 does not appear.
  EXPECT_EQ(f.newTexts(), (std::vector<std::string>{removeText(1), removeText(2), removeText(8)}));
  EXPECT_EQ(f.log.count("[mesh] removing deregistered peer " + keyBase64(8)), 1u);
  // Counted without a key as well: the log line belongs to the last pass, so the removals of desk
  // and laptop do not write it.
  EXPECT_EQ(f.log.count("removing deregistered peer"), 1u);
  EXPECT_TRUE(f.paths->probes().empty());
  auto peers = f.dev->peers();
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers.contains(key(7).hex())) << "the relay's peer stays";

  // A registration without a relay: its peer is then neither current nor the relay's.
  f.paths->syncPeers(f.ctx, f.handle, {desk}, std::nullopt);
  EXPECT_EQ(f.log.count("[mesh] removing deregistered peer " + keyBase64(7)), 1u);
  EXPECT_TRUE(f.dev->peers().empty());
}

// ---- the exit gateway's default route ----

TEST(PeerPathsTest, ExitGatewaysDefaultRouteSurvivesEverySyncRound) {
  // Follows one gateway peer through every transition while the exit client holds prefixes on it.
  PeerPathsFixture f;
  auto gw = makePeer("gw", 1, "100.64.0.3", kDeskEndpoint, false, {"10.1.0.0/16"});
  f.paths->applyPeers(f.ctx, f.handle, {gw});
  // The exit client sends all traffic through the gateway peer, which is still probing.
  f.exit.held[key(1).hex()] = {*Cidr::parse("100.64.0.3/32"), *Cidr::parse("0.0.0.0/0")};
  // Written straight to the device, as the exit client would do it, so the path code learns of the
  // prefixes only through heldFor.
  ASSERT_TRUE(f.dev->set(directText(1, "allowed_ip=100.64.0.3/32\nallowed_ip=0.0.0.0/0\n")));
  f.newTexts();

  // Round 1: the handshake is fresh, the peer goes direct.
  f.handshakeAgo(1, 5s);
  f.paths->syncPeers(f.ctx, f.handle, {gw}, std::nullopt);
  EXPECT_EQ(f.newTexts(), (std::vector<std::string>{directText(1, kDeskDirectLines + "allowed_ip=0.0.0.0/0\n")}));
  EXPECT_EQ(f.allowedIps(1), (std::vector<std::string>{"100.64.0.3/32", "10.1.0.0/16", "0.0.0.0/0"}));
  // Round 2: stale, downgraded to the relay: what the exit client set stays.
  f.clock.advance(300s);
  f.paths->syncPeers(f.ctx, f.handle, {gw}, std::nullopt);
  EXPECT_EQ(f.allowedIps(1), (std::vector<std::string>{"100.64.0.3/32", "0.0.0.0/0"}));
  // A new endpoint, a lost endpoint and leaving the list keep it too.
  gw.endpoint = *Endpoint::parse(kDeskRoamed);
  // The peer is probing after the downgrade, so the new endpoint starts a new probe. The drop
  // before it keeps the held prefixes, and the probe text changes the endpoint without touching
  // them.
  f.paths->syncPeers(f.ctx, f.handle, {gw}, std::nullopt);
  EXPECT_EQ(f.allowedIps(1), (std::vector<std::string>{"100.64.0.3/32", "0.0.0.0/0"}));
  EXPECT_EQ(f.dev->peers()[key(1).hex()].endpoint, kDeskRoamed);
  gw.endpoint.reset();
  f.paths->syncPeers(f.ctx, f.handle, {gw}, std::nullopt);
  EXPECT_EQ(f.allowedIps(1), (std::vector<std::string>{"100.64.0.3/32", "0.0.0.0/0"}));
  // The probe entry went with the endpoint in the round before, so here only the search for
  // unregistered peers meets the key, and it passes over it because of the held prefixes.
  f.paths->syncPeers(f.ctx, f.handle, {}, std::nullopt);
  EXPECT_EQ(f.allowedIps(1), (std::vector<std::string>{"100.64.0.3/32", "0.0.0.0/0"}));
  EXPECT_EQ(f.log.count("removing deregistered peer"), 0u);

  // Once the exit client lets go, the next round removes the departed peer.
  f.exit.held.clear();
  f.paths->syncPeers(f.ctx, f.handle, {}, std::nullopt);
  EXPECT_TRUE(f.dev->peers().empty());
}

// ---- a registration that tries to write its own configuration lines ----

TEST(PeerPathsTest, HostileRegistrationValuesNeverAddConfigurationLines) {
  PeerPathsFixture f;
  const std::string k = keyBase64(1);
  // Inside the raw string \n is JSON's own escape, so the parsed values contain real line breaks.
  // Peers a to d each carry at least one malformed field, while peer e is well formed apart from
  // some of its subnets.
  auto reg = parseRegistration(R"({"mesh_ip":"100.64.0.2","peers":[
    {"device_name":"a\nallowed_ip=0.0.0.0/0","wg_pub_key":")" + k + R"(","mesh_ip":"100.64.0.3",
     "endpoint":"198.51.100.7:51820\nallowed_ip=0.0.0.0/0","advertised_subnets":["10.1.0.0/16\nallowed_ip=0.0.0.0/0"]},
    {"device_name":"b","wg_pub_key":")" + keyBase64(2) + R"(\npublic_key=00","mesh_ip":"100.64.0.4","endpoint":"198.51.100.8:1"},
    {"device_name":"c","wg_pub_key":")" + keyBase64(3) + R"(","mesh_ip":"100.64.0.5/32\nallowed_ip=0.0.0.0/0",
     "endpoint":"198.51.100.9:1"},
    {"device_name":"d","wg_pub_key":")" + keyBase64(4) + R"(","mesh_ip":"100.64.0.6","endpoint":"h=1:51820",
     "is_lan":true},
    {"device_name":"e","wg_pub_key":")" + keyBase64(5) + R"(","mesh_ip":"100.64.0.7","endpoint":"198.51.100.10:51820",
     "advertised_subnets":["0.0.0.0/0","100.64.0.0/10","192.168.9.0/24 ","192.168.7.0/24"]}]})");
  ASSERT_TRUE(reg) << reg.error().message();
  f.paths->applyPeers(f.ctx, f.handle, reg->peers);
  // Only peer 5 gets a handshake, because it is the only one with a running probe to promote.
  f.handshakeAgo(5, 1s);
  f.paths->syncPeers(f.ctx, f.handle, reg->peers, std::nullopt);

  // Only the one clean peer is probed and promoted; the peers whose endpoint or mesh IP was
  // refused are relay only (removed from the device), the one with a bad key is skipped.
  EXPECT_EQ(f.dev->texts(), (std::vector<std::string>{
                                probeText(5, "198.51.100.10:51820"),
                                removeText(1),
                                removeText(3),
                                removeText(4),
                                directText(5, "allowed_ip=100.64.0.7/32\nallowed_ip=192.168.7.0/24\n"),
                            }));
  // Looks at the lists the device ended up with, in addition to the texts it was sent.
  for (const auto& [hex, peer] : f.dev->peers())
    for (const auto& ip : peer.allowedIps) EXPECT_NE(ip, "0.0.0.0/0") << hex;
  EXPECT_EQ(f.net.calls(), (std::vector<std::string>{"route add CorVane 192.168.7.0/24", "routes CorVane"}));
  // Peer d is marked as a LAN peer, but without an accepted endpoint there is no address to route
  // to.
  EXPECT_TRUE(f.net.hostRoutes().empty());
}

// ---- handshake age ----

TEST(PeerPathsTest, HandshakeAgeFromTheDevicesConfiguration) {
  PeerPathsFixture f;
  // The device is readable but does not have the peer yet, which gives unknown rather than never.
  EXPECT_EQ(peerHandshakeAge(f.ctx, f.handle, key(1), f.clock.now()), kHandshakeUnknown);
  // Adds the peer with a zero timestamp, which stands for a handshake that never completed.
  f.dev->setHandshake(key(1).hex(), 0);
  EXPECT_EQ(peerHandshakeAge(f.ctx, f.handle, key(1), f.clock.now()), kHandshakeNever);
  f.handshakeAgo(1, 42s);
  EXPECT_EQ(peerHandshakeAge(f.ctx, f.handle, key(1), f.clock.now()), 42s);
  f.dev->failGets(true);
  // The device still has the 42 s handshake, but it cannot be read, so the answer is the same as
  // for a missing peer.
  EXPECT_EQ(peerHandshakeAge(f.ctx, f.handle, key(1), f.clock.now()), kHandshakeUnknown);
}

// ---- a rebuilt device ----

TEST(PeerPathsTest, ANewDeviceGetsEveryProbeAgainAndItsLanRoute) {
  // Uses one direct peer with a subnet and one LAN peer, so the allowed IPs, the advertised route
  // and the host route all have to survive a rebuild.
  PeerPathsFixture f;
  auto desk = makePeer("desk", 1, "100.64.0.3", kDeskEndpoint, false, {"10.1.0.0/16"});
  auto nas = makePeer("nas", 2, "100.64.0.4", "192.168.1.20:51820", true);
  f.paths->applyPeers(f.ctx, f.handle, {desk, nas});
  f.handshakeAgo(1, 5s);
  f.paths->syncPeers(f.ctx, f.handle, {desk, nas}, std::nullopt);
  ASSERT_TRUE(f.paths->probes().at(key(1).hex()).direct);
  // The endpoint of nas is a literal address, so it gets a host route, unlike a LAN peer known by
  // name.
  ASSERT_EQ(f.net.hostRoutes(), (std::vector<std::string>{"192.168.1.20 eth0"}));

  // The watchdog's rebuild: host routes handed over and deleted, the interface (and its
  // routes) gone, a new device in the same handle.
  auto lanRoutes = f.paths->takeLanRoutes();
  // The list holds only the address of nas. Once the routes are handed over, deleting them is up
  // to the caller, which the next line does.
  ASSERT_EQ(lanRoutes.size(), 1u);
  for (auto ip : lanRoutes) f.net.deleteHostRoute(f.ctx, ip);
  f.handle.release()->close();
  // The fake network does not drop routes along with the device, so the test deletes the
  // advertised one by hand.
  ASSERT_TRUE(f.net.deleteRoute(f.ctx, "CorVane", *Cidr::parse("10.1.0.0/16")));
  f.installDevice();
  // The hook registered by applyPeers does its work within this call: the checks below run with no
  // sync round in between.
  EXPECT_EQ(f.handle.notifyReplaced(f.ctx), 1);

  EXPECT_EQ(f.newTexts(), (std::vector<std::string>{probeText(1, kDeskEndpoint), probeText(2, "192.168.1.20:51820")}));
  auto probes = f.paths->probes();
  ASSERT_EQ(probes.size(), 2u);
  // The peer was direct on the old device, but the new one holds no allowed IPs for it, so it has
  // to earn the direct path again.
  EXPECT_FALSE(probes.at(key(1).hex()).direct);
  EXPECT_EQ(f.net.hostRoutes(), (std::vector<std::string>{"192.168.1.20 eth0"}));
  // The advertised subnet is back as a single route, taken from the peer list remembered by the
  // last round.
  EXPECT_EQ(f.net.routes(f.ctx, "CorVane")->size(), 1u);

  // The next round promotes the peer on the new device.
  f.handshakeAgo(1, 5s);
  // Only desk has a handshake on the new device, so nas keeps probing and no text is sent for it.
  f.paths->syncPeers(f.ctx, f.handle, {desk, nas}, std::nullopt);
  EXPECT_EQ(f.newTexts(), (std::vector<std::string>{directText(1, kDeskDirectLines)}));
}

}  // namespace
}  // namespace cv::mesh
