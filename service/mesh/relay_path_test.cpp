/*
 * Drives a RelayPeerPath against a loopback echo, a local WebSocket server and a fake WireGuard
 * device, and compares the exact configuration texts that reach the device. The state file and the
 * settings are prepared first, then make() builds the path, add() plays a registration round and
 * flip() a handshake check. Staleness comes from advancing the manual clock, while the sockets and
 * the waits for background probes run in real time. The last device text, the log, the wake count
 * and relay_port.json together show which way was chosen.
 */
#include "service/mesh/relay_path.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/fake_wireguard.hpp"
#include "service/mesh/relay_test_util.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace cv::mesh {
namespace {

using namespace std::chrono_literals;
using testutil::kBound;
using testutil::LoopbackEcho;
using testutil::RelayWsServer;

// The same key in two spellings: a registration carries base64, the device texts carry hex.
// Thirty-two bytes of 0x11 give 64 digits "1".
const std::string kRelayKey = base64Encode(std::string(32, '\x11'));
const std::string kRelayHex(64, '1');

// Expected text of a registration round. Whole strings are compared, so line order counts: the
// mesh range first, then the extra subnets, then the keepalive, whose 25 is the default of
// RelayPathSettings.
std::string addText(const std::string& endpoint, const std::vector<std::string>& extraAllowed = {}) {
  std::string text = "public_key=" + kRelayHex + "\nallowed_ip=100.64.0.0/10\n";
  for (const auto& a : extraAllowed) text += "allowed_ip=" + a + "\n";
  return text + "persistent_keepalive_interval=25\nendpoint=" + endpoint + "\n";
}

// Expected text of an endpoint change. It has no parameter for subnets, because the re-added peer
// gets the mesh range alone.
std::string reEndpointText(const std::string& endpoint) {
  return "public_key=" + kRelayHex + "\nremove=true\npublic_key=" + kRelayHex + "\nendpoint=" + endpoint +
         "\nallowed_ip=100.64.0.0/10\npersistent_keepalive_interval=25\n";
}

// A peer as the registration reader hands it on: its subnets already checked.
MeshPeer peerWith(std::string name, std::vector<std::string> subnets) {
  MeshPeer p;
  p.deviceName = std::move(name);
  for (const auto& text : subnets) {
    auto subnet = Cidr::parse(text);
    EXPECT_TRUE(subnet) << text;
    if (subnet) p.advertisedSubnets.push_back(*subnet);
  }
  return p;
}

// Members are destroyed in reverse order, so `path`, declared last, goes before the clock, network
// and device it points to.
struct RelayPathTest : ::testing::Test {
  ManualClock clock;
  LoopbackEcho echo;
  RelayWsServer ws;
  platform::LinuxUdpNetwork udp;
  platform::FakeWireGuardFactory wireguard;
  DeviceHandle dev{"CorVane"};
  std::shared_ptr<platform::FakeWireGuardState> device;
  testing::TempDir dir;
  testing::CapturedLog log;
  // Atomic because a background probe that moves the endpoint also wakes the sync loop, while the
  // test thread reads the count.
  std::atomic<int> wakes{0};
  Context ctx;
  RelayPathSettings settings;
  // The default resolver returns the endpoint unchanged. make() copies it, like `settings`, so a
  // test must replace either one before calling make().
  std::function<std::string(const std::string&)> resolve = [](const std::string& e) { return e; };
  std::unique_ptr<RelayPeerPath> path;

  void SetUp() override {
    auto d = wireguard.createTun(ctx, "CorVane", 1420);
    ASSERT_TRUE(d);
    dev.install(std::shared_ptr<platform::WireGuardDevice>(std::move(*d)));
    device = wireguard.last();
    settings.echo.port = echo.port();
    // Counted in real time: make() leaves udpClock at the system clock, so advancing the manual
    // clock does not shorten this wait.
    settings.echo.deadline = 300ms;  // waited out only where the echo is silent
    // The delay runs on the manual clock, which nobody advances during add() or flip(); any other
    // value would leave the probe waiting there.
    settings.probeDelay = 0s;
    settings.tunnelScheme = "ws";
    settings.tunnelPort = ws.port();
  }
  // Ends probes that are still waiting, such as one held by a long probeDelay, while the whole
  // fixture is alive.
  void TearDown() override {
    if (path) path->stop();
  }
  std::string statePath() { return dir / "relay_port.json"; }
  RelayPeerPath& make() {
    RelayPathDeps deps;
    deps.clock = &clock;
    deps.udp = &udp;
    deps.statePath = statePath();
    deps.controlDomain = [] { return std::string("127.0.0.1"); };
    deps.resolveEndpoint = resolve;
    deps.settings = settings;
    path = std::make_unique<RelayPeerPath>(std::move(deps));
    path->setWakeSyncLoop([this] { ++wakes; });
    return *path;
  }
  // Returns after the background probe has ended, so its text, log line and wake can be checked at
  // once. A failed ASSERT here leaves only this helper, not the calling test.
  void add(const std::vector<MeshPeer>& peers = {}, MeshRelay relay = {kRelayKey, "127.0.0.1:51820"}) {
    path->addRelayPeer(ctx, dev, relay, peers);
    ASSERT_TRUE(path->waitProbesIdle(kBound));
  }
  void flip() {
    path->maybeFlipRelayPort(ctx, dev);
    ASSERT_TRUE(path->waitProbesIdle(kBound));
  }
  std::string lastText() {
    auto t = device->texts();
    return t.empty() ? "" : t.back();
  }
  // Stamps the handshake with the manual clock in whole seconds since its epoch, so later advances
  // of that clock become the handshake's age.
  void freshHandshake() {
    device->setHandshake(kRelayHex, std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  }
};

// (Subnets a registration may not advertise never get this far: the registration reader
// refuses them.)
TEST_F(RelayPathTest, RelayCarriesTheMeshRangeAndTheSubnetsInPeerOrder) {
  make();
  add({peerWith("a", {"10.1.0.0/16"}), peerWith("b", {"192.168.5.0/24", "10.1.0.0/16", "192.168.9.7/24"})});
  EXPECT_EQ(device->texts(),
            std::vector<std::string>{addText("127.0.0.1:51820", {"10.1.0.0/16", "192.168.5.0/24", "192.168.9.0/24"})});
  EXPECT_EQ(log.count("[mesh] relay peer added → 127.0.0.1:51820 (UDP/51820)"), 1u);
  EXPECT_EQ(log.count("[relay-port] probe OK; already on preferred port 51820"), 1u);
  // Prefixes accumulate on the relay: nothing asks the device to replace them.
  auto peers = device->peers();
  ASSERT_EQ(peers.count(kRelayHex), 1u);
  EXPECT_EQ(peers[kRelayHex].keepalive, 25);
  EXPECT_EQ(peers[kRelayHex].endpoint, "127.0.0.1:51820");
}

TEST_F(RelayPathTest, FailedFastStartProbeMovesTo443BeforeTheFirstText) {
  // Silence fails both probes: the fast-start one moves the choice to 443 before any text is sent,
  // and the background one then leaves it there.
  echo.setMode(LoopbackEcho::Mode::kSilent);
  make();
  add();
  EXPECT_EQ(device->texts(), std::vector<std::string>{addText("127.0.0.1:443")});
  EXPECT_EQ(log.count("[relay-port] fast-start: ephemeral UDP blocked — starting on UDP/443 instead of 51820"), 1u);
  EXPECT_EQ(log.count("[relay-port] probe failed (UDP/" + std::to_string(echo.port()) + " unreachable) — staying on UDP/443"), 1u);
}

TEST_F(RelayPathTest, Port443FromTheFileSkipsTheFastStartProbe) {
  ASSERT_TRUE(writeFile(statePath(), R"({"preferred_port":443})"));
  settings.probeDelay = 1h;  // the background probe waits on the manual clock until stop
  make();
  path->addRelayPeer(ctx, dev, {kRelayKey, "127.0.0.1:51820"}, {});
  EXPECT_EQ(lastText(), addText("127.0.0.1:443"));
  // Zero packets covers both probes: fast start is skipped because the choice is not 51820, and
  // the background probe is still in its one-hour delay.
  EXPECT_EQ(echo.received(), 0);
}

// Only the echo answers, never the relay's WireGuard: 51820 → 443 → 51820 → TCP → 51820,
// each change as one remove-and-add text followed by a wake of the sync loop.
TEST_F(RelayPathTest, CyclesThroughEveryWayAndBackTo51820) {
  make();
  add();
  EXPECT_EQ(lastText(), addText("127.0.0.1:51820"));

  // No handshake was ever set, so the time spent on the port alone makes it stale.
  clock.advance(200s);
  flip();
  EXPECT_EQ(lastText(), reEndpointText("127.0.0.1:443"));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(log.count("[relay-port] relay handshake stale — flipping to UDP/443"), 1u);

  add();  // the next round sends 443; its probe answers and moves back
  // One add() yields two texts here, the registration round's and then the probe's move, hence the
  // look at the last two.
  auto texts = device->texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], addText("127.0.0.1:443"));
  EXPECT_EQ(texts.back(), reEndpointText("127.0.0.1:51820"));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(log.count("[relay-port] probe OK — upgraded relay endpoint to UDP/51820"), 1u);

  // The flip count is still 1 after the probe's move back to 51820, so this stale period goes to
  // the tunnel and not to 443 again.
  clock.advance(200s);
  flip();
  auto tunnel = path->tunnelEndpoint();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(lastText(), reEndpointText(*tunnel));
  EXPECT_EQ(ws.connections(), 1);
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(log.count("[relay-port] UDP/443 stale too — upgrading to TCP tunnel via 127.0.0.1:" + std::to_string(ws.port())), 1u);

  // A fresh handshake through the tunnel is confirmed in the file; the echo is blocked now.
  echo.setMode(LoopbackEcho::Mode::kSilent);
  // The save needs a handshake. The port in the file is 51820 because the probe had moved back
  // there before the tunnel opened.
  freshHandshake();
  flip();
  EXPECT_EQ(*readFile(statePath()), R"({"preferred_port":51820,"tcp_mode":true})");
  add();  // TCP mode: the live tunnel is used again
  EXPECT_EQ(lastText(), addText(*tunnel));
  EXPECT_EQ(ws.connections(), 1);
  EXPECT_EQ(log.count("(TCP tunnel to 127.0.0.1:" + std::to_string(ws.port()) + ")"), 1u);

  echo.setMode(LoopbackEcho::Mode::kEcho);
  // In TCP mode a flip check also probes the echo; the answer closes the tunnel and resets the
  // flip count to 0, so the cycle can start over.
  flip();
  EXPECT_FALSE(path->tunnelEndpoint());
  EXPECT_EQ(lastText(), reEndpointText("127.0.0.1:51820"));
  EXPECT_EQ(path->ports().flipCount(), 0);
  EXPECT_EQ(log.count("now reachable — leaving TCP mode, back to UDP/51820"), 1u);
  freshHandshake();  // the re-added peer starts without one
  flip();
  EXPECT_EQ(*readFile(statePath()), R"({"preferred_port":51820})");
}

TEST_F(RelayPathTest, DeadTunnelIsReplacedByTheNextRound) {
  ASSERT_TRUE(writeFile(statePath(), R"({"preferred_port":51820,"tcp_mode":true})"));
  // An answering echo would make the background probe leave TCP mode and close the tunnel under
  // test.
  echo.setMode(LoopbackEcho::Mode::kSilent);
  make();
  add();
  auto first = path->tunnelEndpoint();
  ASSERT_TRUE(first);
  EXPECT_EQ(lastText(), addText(*first));
  ws.closeConnection();
  // The tunnel notices the close on its own, so this polls in real time, up to kBound; the manual
  // clock plays no part.
  for (auto until = std::chrono::steady_clock::now() + kBound; path->tunnelEndpoint() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(path->tunnelEndpoint()) << "the tunnel did not notice the relay going away";
  add();
  auto second = path->tunnelEndpoint();
  ASSERT_TRUE(second);
  EXPECT_EQ(ws.connections(), 2);
  EXPECT_EQ(lastText(), addText(*second));
}

TEST_F(RelayPathTest, TunnelThatCannotOpenFallsBackToTheResolvedEndpoint) {
  ASSERT_TRUE(writeFile(statePath(), R"({"tcp_mode":true})"));
  echo.setMode(LoopbackEcho::Mode::kSilent);
  // The failed dial must still leave the relay configured, over UDP. The state file names no port,
  // and 51820 is used.
  settings.tunnelPort = 1;  // nothing listens there
  make();
  add();
  EXPECT_EQ(lastText(), addText("127.0.0.1:51820"));
  EXPECT_EQ(log.count("[relay-port] TCP mode requested but tunnel failed: websocket: dial"), 1u);
}

// One malformed registration and the log text that must appear exactly once for it.
struct BadRelayCase {
  const char* name;
  MeshRelay relay;
  std::vector<std::string> subnets;
  const char* logged;
};

// Found by GoogleTest through the argument's namespace; failures then show the case name instead
// of raw bytes.
void PrintTo(const BadRelayCase& c, std::ostream* os) { *os << c.name; }

class RelayPathBadInput : public RelayPathTest, public ::testing::WithParamInterface<BadRelayCase> {};

// Nothing from a registration can add a configuration line; the bad part is logged and the
// next good registration configures the relay as usual.
TEST_P(RelayPathBadInput, IsLoggedAndInjectsNothing) {
  const BadRelayCase& c = GetParam();
  // Only relay.test fails to resolve. The other bad endpoints pass through unchanged and so reach
  // the endpoint parser as they were sent.
  resolve = [](const std::string& e) { return e == "relay.test:51820" ? std::string() : e; };
  make();
  add({peerWith("p", c.subnets)}, c.relay);
  for (const auto& text : device->texts()) {
    EXPECT_EQ(text.find("remove"), std::string::npos) << text;
    EXPECT_EQ(text.find("0.0.0.0/0"), std::string::npos) << text;
    // An empty line ends a request in WireGuard's text protocol, so a text must not contain one.
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  }
  EXPECT_EQ(log.count(c.logged), 1u) << ::testing::PrintToString(log.lines());
  // The same path object is reused, which shows that a refused registration leaves nothing behind
  // that blocks a good one.
  add();
  EXPECT_EQ(lastText(), addText("127.0.0.1:51820"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayPathBadInput,
    ::testing::Values(
        BadRelayCase{"KeyNotBase64", {"not a key\nremove=true", "127.0.0.1:51820"}, {}, "[mesh] invalid relay public key"},
        BadRelayCase{"EndpointWithLineBreak", {kRelayKey, "127.0.0.1:51820\nremove=true"}, {}, "[mesh] relay: could not resolve"},
        BadRelayCase{"EndpointWithSpace", {kRelayKey, "127.0.0.1:51820 remove=true"}, {}, "[mesh] relay: could not resolve"},
        BadRelayCase{"NameThatDoesNotResolve", {kRelayKey, "relay.test:51820"}, {}, "[mesh] relay: could not resolve relay.test:51820"},
        BadRelayCase{"EndpointThatIsNoAddress", {kRelayKey, "relay=x:51820"}, {}, "[mesh] relay: could not resolve relay=x:51820"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayPathTest, RefusedEndpointChangeIsLoggedWithoutAWake) {
  make();
  add();
  // Set after add(), whose own text would otherwise use up the failure.
  device->failNextSet();
  clock.advance(200s);
  flip();
  EXPECT_EQ(log.count("[relay-port] failed to flip relay endpoint to 127.0.0.1:443: "), 1u);
  EXPECT_EQ(wakes, 0);
}

TEST_F(RelayPathTest, FreshHandshakeKeepsTheChoiceAndSavesIt) {
  make();
  add();
  // Puts the time on this port far past the threshold, so the handshake's age alone decides: 199 s
  // keeps the port, 200 s flips it.
  clock.advance(1000s);
  freshHandshake();
  clock.advance(199s);
  flip();
  EXPECT_EQ(lastText(), addText("127.0.0.1:51820"));
  EXPECT_EQ(*readFile(statePath()), R"({"preferred_port":51820})");
  clock.advance(1s);
  flip();
  EXPECT_EQ(lastText(), reEndpointText("127.0.0.1:443"));
}

}  // namespace
}  // namespace cv::mesh
