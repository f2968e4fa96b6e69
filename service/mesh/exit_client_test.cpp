/*
 * Drives the exit client with fake routes, a fake WireGuard device, scripted name lookups and a
 * manual clock, then compares what the fakes recorded. The fixture wires these into
 * ExitClientState, and each test enables, disables or rebuilds from there. The watchdog runs on
 * its own thread but sleeps on the manual clock, so a test moves it in 10 s rounds and lets each
 * one finish before it looks at the outcome. The cases cover switching on and off, the undoing of
 * a failed enable, the watchdog's one-minute limits and a replaced device.
 */
#include "service/mesh/exit_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/encoding.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/fake_exit_routing.hpp"
#include "platform/fake/fake_wireguard.hpp"
#include "service/mesh/fake_mesh.hpp"
#include "testing/captured_log.hpp"
#include "testing/case_name.hpp"

namespace cv::mesh {
namespace {

using namespace std::chrono_literals;
using cv::testing::PrintTo;
using Lines = std::vector<std::string>;

// One byte repeated 32 times, the length of a WireGuard key; key 1 is 32 bytes of 0x01 and appears
// in the log as AQEBAQEB...
std::string keyBase64(int n) { return base64Encode(std::string(32, char(n))); }
// The same key in hex, the form that the device texts and the fake's peer list use.
std::string keyHex(int n) { return WgKey::fromBase64(keyBase64(n))->hex(); }
// Dereferenced without a check, so the text must be a valid IPv4 address.
Ipv4 ip(const char* text) { return *Ipv4::parse(text); }

// Spelled out here without exitAllTrafficText, so a change to the production text, even in the
// order of its lines, fails the comparison.
std::string allTrafficText(int k, const std::string& gatewayIp) {
  return "public_key=" + keyHex(k) + "\nreplace_allowed_ips=true\nallowed_ip=" + gatewayIp +
         "/32\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n";
}
std::string hostOnlyText(int k, const std::string& gatewayIp) {
  return "public_key=" + keyHex(k) + "\nreplace_allowed_ips=true\nallowed_ip=" + gatewayIp +
         "/32\npersistent_keepalive_interval=25\n";
}

// The gateway (key 1, 100.64.0.3) reached directly at 203.0.113.7; the control server at
// https://control.test (FakeMesh's URL), its relay, and a STUN host, one address each.
const Lines kEnabledRoutes = {
    "0.0.0.0/1 via 100.64.0.3 dev CorVane(5) metric 1",     "128.0.0.0/1 via 100.64.0.3 dev CorVane(5) metric 1",
    "198.51.100.1/32 via 192.168.1.1 metric 1",           "198.51.100.2/32 via 192.168.1.1 metric 1",
    "203.0.113.7/32 via 192.168.1.1 metric 1",            "74.125.250.129/32 via 192.168.1.1 metric 1"};

struct ExitClientFixture {
  ManualClock clock;
  platform::FakeWireGuardFactory wireguard;
  platform::FakeExitRouting routes;
  std::shared_ptr<service::FakeMesh> mesh = std::make_shared<service::FakeMesh>("100.64.0.2", 51820, keyBase64(9));
  // Points to the device installed last, so after a rebuild the checks read the new device and not
  // the closed one.
  std::shared_ptr<platform::FakeWireGuardState> dev;
  std::mutex dnsMu;  // guards dns: the watchdog looks names up on its own thread
  std::map<std::string, std::vector<std::string>> dns = {{"relay.control.test", {"198.51.100.1"}},
                                                         {"control.test", {"198.51.100.2"}},
                                                         {"stun.test", {"74.125.250.129"}}};
  // Both are shared with the watchdog's thread, which calls the probe while the test changes or
  // reads them.
  std::atomic<bool> probeOk{true};
  std::atomic<int> probes{0};
  Context ctx;
  testing::CapturedLog log;
  // Declared last because the exit client holds pointers to the clock and the routes, and its
  // callbacks use the fields above; all of them must outlive it.
  std::unique_ptr<ExitClientState> exit;

  ExitClientFixture() {
    // Enable looks for the interface that carries the mesh address, so it must be known
    // beforehand; index 5 comes back in the routes as CorVane(5).
    routes.setInterface(ip("100.64.0.2"), {"CorVane", 5});
    installDevice();
    exit = std::make_unique<ExitClientState>(ExitClientDeps{
        .routes = routes,
        .clock = &clock,
        .resolve = [this](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
          std::lock_guard lock(dnsMu);
          auto it = dns.find(host);
          if (it == dns.end()) return fail("no such host");
          return it->second;
        },
        .probe =
            [this](const Context&) {
              probes++;
              return probeOk.load();
            },
        .settings = {.stunHost = "stun.test"},
    });
  }
  ~ExitClientFixture() { exit.reset(); }

  // A fresh device in the mesh's handle, with the peers as the peer paths would have them:
  // the gateway and a second peer probing at their endpoints.
  void installDevice() {
    auto d = wireguard.createTun(ctx, "CorVane", 1420);
    mesh->device()->install(std::shared_ptr<platform::WireGuardDevice>(std::move(*d)));
    dev = wireguard.last();
    // No allowed IPs are set here, so what allowedIps() shows later came from the exit client.
    for (auto [k, endpoint] : {std::pair{1, "203.0.113.7:51820"}, std::pair{2, "203.0.113.8:51820"}})
      EXPECT_TRUE(dev->set("public_key=" + keyHex(k) + "\npersistent_keepalive_interval=25\nendpoint=" + endpoint + "\n"));
  }
  Status enable(int k = 1, const std::string& gatewayIp = "100.64.0.3") {
    return exit->enable(ctx, keyBase64(k), gatewayIp, *mesh);
  }
  Lines allowedIps(int k) { return dev->peers()[keyHex(k)].allowedIps; }
  void handshakeNow(int k) {
    // Handshake times are whole seconds on the manual clock, the same clock the exit client is
    // given.
    dev->setHandshake(keyHex(k), std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  }
  // Counts the add calls and not the routes present, so a route installed twice shows even when
  // the table looks the same.
  size_t routeAdds() {
    auto calls = routes.calls();
    return size_t(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("add "); }));
  }
  // One watchdog period; true once the watchdog has run its round and sleeps again.
  [[nodiscard]] bool tick() {
    // The watchdog must be asleep before time moves. If the clock advanced first, its 10 s would
    // start from the later time and the round would not come due.
    if (!clock.waitForTimerDue(10s)) return false;  // it is not waiting for a round
    clock.advance(10s);
    return clock.waitForTimerDue(10s);
  }
  // The round that turns the exit off (the watchdog ends, so it does not wait again).
  void tickUntilDisabled() {
    ASSERT_TRUE(clock.waitForTimerDue(10s));
    clock.advance(10s);
    // The ending watchdog leaves no timer to wait for, so this polls in real time, for at most 500
    // times 10 ms, or 5 s.
    for (int i = 0; i < 500 && exit->isActive(); i++) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(exit->isActive());
  }
};

// ---- enable and disable ----

TEST(ExitClientTest, EnableInstallsOnceAndDisableLeavesTheGatewayItsOwnAddress) {
  ExitClientFixture f;
  auto st = f.enable();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(f.exit->isActive());
  // The two /1 routes together cover all IPv4 addresses and win over a /0 default because they are
  // more specific. The four /32 routes are more specific still, so the relay, the control server,
  // the STUN host and the gateway's own endpoint stay outside the tunnel. Without the last one the
  // tunnel's packets would be routed into the tunnel itself.
  EXPECT_EQ(f.routes.routes(), kEnabledRoutes);
  EXPECT_EQ(f.dev->texts().back(), allTrafficText(1, "100.64.0.3"));
  EXPECT_EQ(f.allowedIps(1), (Lines{"100.64.0.3/32", "0.0.0.0/0"}));
  EXPECT_EQ(f.log.count("[exit-client] ENABLED \u2014 gateway AQEBAQEB... via 100.64.0.3; bypass [198.51.100.1 "
                        "198.51.100.2 74.125.250.129 203.0.113.7] via 192.168.1.1; WG iface 5"),
            1u);
  // What the peer paths keep on the gateway while the exit is on, and on no other peer.
  auto held = f.exit->heldFor(*WgKey::fromBase64(keyBase64(1)));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].toString() + " " + held[1].toString(), "100.64.0.3/32 0.0.0.0/0");
  EXPECT_TRUE(f.exit->heldFor(*WgKey::fromBase64(keyBase64(2))).empty());

  // The same gateway again: nothing is installed twice.
  size_t adds = f.routeAdds();
  // Taken before the second enable; equal counts afterwards show that it neither added a route nor
  // sent a device text.
  size_t texts = f.dev->texts().size();
  ASSERT_TRUE(f.enable());
  EXPECT_EQ(f.routeAdds(), adds);
  EXPECT_EQ(f.dev->texts().size(), texts);

  f.exit->disable(f.ctx, f.mesh.get());
  EXPECT_FALSE(f.exit->isActive());
  EXPECT_TRUE(f.routes.routes().empty());
  EXPECT_EQ(f.dev->texts().back(), hostOnlyText(1, "100.64.0.3"));
  EXPECT_EQ(f.allowedIps(1), (Lines{"100.64.0.3/32"}));
  EXPECT_TRUE(f.exit->heldFor(*WgKey::fromBase64(keyBase64(1))).empty());
  EXPECT_EQ(f.log.count("[exit-client] DISABLED \u2014 routes removed"), 1u);

  // Again, with nothing on: the removals run (harmless), nothing is logged or sent.
  texts = f.dev->texts().size();
  f.exit->disable(f.ctx, nullptr);
  EXPECT_EQ(f.log.count("DISABLED"), 1u);
  EXPECT_EQ(f.dev->texts().size(), texts);
  auto calls = f.routes.calls();
  // Just the last two calls are compared, as the earlier ones belong to the first enable and
  // disable. With no mesh passed, the removals go by the adapter's name.
  EXPECT_EQ(Lines(calls.end() - 2, calls.end()), (Lines{"del 128.0.0.0/1 dev CorVane", "del 0.0.0.0/1 dev CorVane"}));
}

TEST(ExitClientTest, AnotherGatewayTakesOverFromTheFirst) {
  ExitClientFixture f;
  ASSERT_TRUE(f.enable(1, "100.64.0.3"));
  // There is no disable in between: the second enable turns the first exit off itself, which the
  // single DISABLED line below confirms.
  auto st = f.enable(2, "100.64.0.4");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(f.allowedIps(1), (Lines{"100.64.0.3/32"}));
  EXPECT_EQ(f.allowedIps(2), (Lines{"100.64.0.4/32", "0.0.0.0/0"}));
  EXPECT_EQ(f.routes.routes(),
            (Lines{"0.0.0.0/1 via 100.64.0.4 dev CorVane(5) metric 1", "128.0.0.0/1 via 100.64.0.4 dev CorVane(5) metric 1",
                   "198.51.100.1/32 via 192.168.1.1 metric 1", "198.51.100.2/32 via 192.168.1.1 metric 1",
                   "203.0.113.8/32 via 192.168.1.1 metric 1", "74.125.250.129/32 via 192.168.1.1 metric 1"}));
  EXPECT_TRUE(f.exit->heldFor(*WgKey::fromBase64(keyBase64(1))).empty());
  EXPECT_EQ(f.exit->heldFor(*WgKey::fromBase64(keyBase64(2))).size(), 2u);
  EXPECT_EQ(f.log.count("[exit-client] DISABLED"), 1u);
  EXPECT_EQ(f.log.count("[exit-client] ENABLED"), 2u);
}

TEST(ExitClientTest, StaleRoutesAndAnEnabledExitAreCleanedUp) {
  ExitClientFixture f;
  f.exit->cleanupStaleRoutes(f.ctx);
  // Nothing has been enabled in this run, so the cleanup has just the adapter's name to go by, and
  // it makes no other routing call.
  EXPECT_EQ(f.routes.calls(), (Lines{"stale CorVane"}));
  ASSERT_TRUE(f.enable());
  f.exit.reset();  // the service ends with the exit on
  // Disable was not called, so the destructor has to remove the routes.
  EXPECT_TRUE(f.routes.routes().empty());
}

// ---- every failing step of enable undoes the ones before ----

struct FailCase {
  const char* name;
  // Breaks one step before enable runs and leaves the rest working, so the expected error can be
  // tied to that step.
  std::function<void(ExitClientFixture&)> arrange;
  std::string key = keyBase64(1);
  std::string gatewayIp = "100.64.0.3";
  std::string error;
  // Empty when enable failed before the device accepted its text. Once the text was accepted, the
  // undo sends the host-only one, and the gateway ends with its /32.
  Lines gatewayAllowedIps = {};  // after the failure
  // False when enable must fail before its first routing call; the call list must then be empty,
  // not just the route table.
  bool routesTouched = true;
};

class ExitEnableFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(ExitEnableFailure, LeavesNothingInstalled) {
  const auto& c = GetParam();
  ExitClientFixture f;
  c.arrange(f);
  // Bypasses the fixture's enable(), which builds a well-formed key from a number and could not
  // pass a malformed one.
  auto st = f.exit->enable(f.ctx, c.key, c.gatewayIp, *f.mesh);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.error);
  EXPECT_FALSE(f.exit->isActive());
  EXPECT_TRUE(f.routes.routes().empty());
  EXPECT_EQ(f.allowedIps(1), c.gatewayAllowedIps);
  EXPECT_TRUE(f.exit->heldFor(*WgKey::fromBase64(keyBase64(1))).empty());
  EXPECT_EQ(f.log.count("ENABLED"), 0u);
  if (!c.routesTouched) {
    EXPECT_TRUE(f.routes.calls().empty());
  }
  // Nothing is left waiting to time the exit out.
  EXPECT_EQ(f.clock.pendingTimers(), 0u);
}

const Lines kHostOnly = {"100.64.0.3/32"};

// The first gateway address holds a line break and a second allowed_ip line, which would add a
// prefix to the device text if it went in unchecked. The bad key is 31 bytes, one short. From
// SecondBypassRoute on, the device text is already in place and has to be taken back.
INSTANTIATE_TEST_SUITE_P(
    Steps, ExitEnableFailure,
    ::testing::Values(
        FailCase{.name = "GatewayIpNotIpv4",
                 .arrange = [](ExitClientFixture&) {},
                 .gatewayIp = "100.64.0.3/32\nallowed_ip=0.0.0.0/0",
                 .error = "gateway mesh IP \"100.64.0.3/32\\nallowed_ip=0.0.0.0/0\" is not an IPv4 address",
                 .routesTouched = false},
        FailCase{.name = "KeyNotA32ByteKey",
                 .arrange = [](ExitClientFixture&) {},
                 .key = base64Encode(std::string(31, '\1')),
                 .error = "invalid public key",
                 .routesTouched = false},
        FailCase{.name = "GatewayOnlyThroughTheRelay",
                 .arrange =
                     [](ExitClientFixture& f) {
                       // Removing the peer and adding it again drops its endpoint. Without one
                       // there is no address to route around the tunnel, so enable must stop.
                       ASSERT_TRUE(f.dev->set("public_key=" + keyHex(1) + "\nremove=true\npublic_key=" + keyHex(1) +
                                              "\npersistent_keepalive_interval=25\n"));
                     },
                 .error = "resolve bypass IPs: get gateway endpoint IP: peer AQEBAQEB... has no endpoint",
                 .routesTouched = false},
        FailCase{.name = "NoPhysicalGateway",
                 .arrange = [](ExitClientFixture& f) { f.routes.setDefaultGateway(fail("no non-mesh default route found")); },
                 .error = "detect default gateway: no non-mesh default route found"},
        FailCase{.name = "MeshAddressOnNoInterface",
                 .arrange = [](ExitClientFixture& f) { f.routes.setInterface(ip("100.64.0.2"), {}); },
                 .error = "find WG interface: no interface with address 100.64.0.2"},
        FailCase{.name = "DeviceRefusesTheText",
                 .arrange = [](ExitClientFixture& f) { f.dev->failNextSet(); },
                 .error = "update allowed_ips: errno=-22"},
        FailCase{.name = "SecondBypassRoute",
                 .arrange =
                     [](ExitClientFixture& f) {
                       f.routes.failAdd("198.51.100.2/32", "route ADD silently rejected: The parameter is incorrect.");
                     },
                 .error = "install bypass route 198.51.100.2: route ADD silently rejected: The parameter is incorrect.",
                 .gatewayAllowedIps = kHostOnly},
        FailCase{.name = "LowerSplitDefault",
                 .arrange = [](ExitClientFixture& f) { f.routes.failAdd("0.0.0.0/1", "Nexthop has invalid gateway"); },
                 .error = "install split-default 0/1: Nexthop has invalid gateway",
                 .gatewayAllowedIps = kHostOnly},
        FailCase{.name = "UpperSplitDefault",
                 .arrange = [](ExitClientFixture& f) { f.routes.failAdd("128.0.0.0/1", "Nexthop has invalid gateway"); },
                 .error = "install split-default 128/1: Nexthop has invalid gateway",
                 .gatewayAllowedIps = kHostOnly}));

// ---- the watchdog ----

TEST(ExitClientWatchdog, AGatewayThatNeverHandshakesIsDisabledAfterAMinute) {
  ExitClientFixture f;
  ASSERT_TRUE(f.enable());
  // Rounds fall at 10, 20 and so on to 60 s. The limit has to be exceeded, so the exit survives
  // the round at 60 s and ends at 70 s.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(f.tick());  // 60 s: not more than a minute yet
  EXPECT_TRUE(f.exit->isActive());
  EXPECT_EQ(f.probes.load(), 6);
  f.tickUntilDisabled();  // 70 s
  EXPECT_EQ(f.log.count("[exit-client] watchdog: no handshake in 1m0s \u2014 auto-disabling"), 1u);
  EXPECT_TRUE(f.routes.routes().empty());
  EXPECT_EQ(f.allowedIps(1), (Lines{"100.64.0.3/32"}));
  // Still six: the round at 70 s ends on the missing handshake without probing.
  EXPECT_EQ(f.probes.load(), 6);
}

TEST(ExitClientWatchdog, NoTrafficOutForMoreThanAMinuteDisables) {
  ExitClientFixture f;
  // With a handshake on record the no-handshake limit stays out of play, so failing probes alone
  // can turn this exit off.
  f.handshakeNow(1);
  ASSERT_TRUE(f.enable());
  f.probeOk = false;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(f.tick());  // 10..50 s fail
  f.probeOk = true;
  ASSERT_TRUE(f.tick());  // 60 s gets through: the minute starts again
  f.probeOk = false;
  // Had the success at 60 s not counted, the exit would be gone at 70 s. Measured from it, 120 s
  // is exactly a minute and 130 s is 70 s, over the limit.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(f.tick());  // 70..120 s: a minute since 60 s, not more
  EXPECT_TRUE(f.exit->isActive());
  f.tickUntilDisabled();  // 130 s
  EXPECT_EQ(f.log.count("[exit-client] watchdog: no connectivity through exit gateway for 1m0s \u2014 auto-disabling"),
            1u);
  EXPECT_EQ(f.log.count("no handshake"), 0u);
  EXPECT_TRUE(f.routes.routes().empty());
  EXPECT_EQ(f.allowedIps(1), (Lines{"100.64.0.3/32"}));
}

TEST(ExitClientWatchdog, ANewBypassAddressGetsItsRouteAndAGoneOneKeepsIt) {
  ExitClientFixture f;
  f.handshakeNow(1);
  ASSERT_TRUE(f.enable());
  {
    std::lock_guard lock(f.dnsMu);
    f.dns["stun.test"] = {"74.125.250.130"};
  }
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.log.count("[exit-client] reconcile: added bypass 74.125.250.130"), 1u);
  auto routes = f.routes.routes();
  EXPECT_EQ(std::count(routes.begin(), routes.end(), "74.125.250.130/32 via 192.168.1.1 metric 1"), 1);
  EXPECT_EQ(std::count(routes.begin(), routes.end(), "74.125.250.129/32 via 192.168.1.1 metric 1"), 1);
  // The lookup gives the same answer again; the address is known by now, so neither a route nor a
  // log line may be added.
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.log.count("reconcile: added bypass"), 1u);

  f.exit->disable(f.ctx, f.mesh.get());
  EXPECT_TRUE(f.routes.routes().empty()) << "the appended route goes with the rest";
}

TEST(ExitClientWatchdog, ADisableEndsTheWatchdogAndTheNextEnableStartsItsOwnMinute) {
  ExitClientFixture f;
  ASSERT_TRUE(f.enable());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(f.tick());
  f.exit->disable(f.ctx, f.mesh.get());
  // Checked right after disable returns, with no waiting, so the watchdog's timer must be gone by
  // then.
  EXPECT_EQ(f.clock.pendingTimers(), 0u) << "the watchdog ended with the disable";
  ASSERT_TRUE(f.enable(2, "100.64.0.4"));
  // If the 30 s of the first exit still counted, the fourth of these rounds would reach 70 s and
  // turn the exit off.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(f.tick());  // 90 s after the first enable, 60 s after this one
  EXPECT_TRUE(f.exit->isActive());
  EXPECT_EQ(f.log.count("auto-disabling"), 0u);
  f.tickUntilDisabled();
  EXPECT_EQ(f.allowedIps(2), (Lines{"100.64.0.4/32"}));
}

// ---- a rebuilt device ----

TEST(ExitClientRebuild, TheNewDeviceGetsTheGatewayTextAndTheSplitRoutesAgain) {
  ExitClientFixture f;
  ASSERT_TRUE(f.enable());
  // Uses up most of the minute, so a limit that the rebuild did not restart would end the exit two
  // rounds later, at 70 s.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(f.tick());  // 50 s without a handshake

  // The watchdog of the mesh rebuilds the adapter: the old interface and its routes go.
  auto old = f.mesh->device()->release();
  old->close();
  f.routes.dropRoutesOn("CorVane");
  // Name and address stay the same but the index goes from 5 to 9, so the client has to look the
  // interface up again; routes with the old index would fail the comparison below.
  f.routes.setInterface(ip("100.64.0.2"), {"CorVane", 9});
  f.installDevice();
  EXPECT_EQ(f.mesh->device()->notifyReplaced(f.ctx), 1);

  EXPECT_EQ(f.allowedIps(1), (Lines{"100.64.0.3/32", "0.0.0.0/0"}));
  EXPECT_EQ(f.dev->peers()[keyHex(1)].endpoint, "203.0.113.7:51820") << "the text keeps the probe's endpoint";
  auto routes = f.routes.routes();
  // The split defaults come first in the list. The bypass routes go through the physical gateway
  // and were not dropped with the adapter, so comparing the total is enough to see that none was
  // lost or doubled.
  EXPECT_EQ(Lines(routes.begin(), routes.begin() + 2), (Lines{"0.0.0.0/1 via 100.64.0.3 dev CorVane(9) metric 1",
                                                               "128.0.0.0/1 via 100.64.0.3 dev CorVane(9) metric 1"}));
  EXPECT_EQ(routes.size(), kEnabledRoutes.size());
  EXPECT_EQ(f.log.count("[exit-client] device replaced: exit through AQEBAQEB... via 100.64.0.3 restored; WG iface 9"),
            1u);
  // The new device has the full minute for its first handshake.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(f.tick());  // 110 s
  EXPECT_TRUE(f.exit->isActive());
  f.tickUntilDisabled();  // 120 s: a minute after the rebuild, and still none
  EXPECT_EQ(f.log.count("no handshake in 1m0s"), 1u);
}

TEST(ExitClientRebuild, AnExitThatCannotBeRestoredIsTurnedOff) {
  ExitClientFixture f;
  ASSERT_TRUE(f.enable());
  auto old = f.mesh->device()->release();
  old->close();
  f.routes.dropRoutesOn("CorVane");
  f.routes.setInterface(ip("100.64.0.2"), {});  // the new interface has no address yet
  f.installDevice();
  // A restore that works gives 1 here, as in the test before; this one fails and gives 0.
  EXPECT_EQ(f.mesh->device()->notifyReplaced(f.ctx), 0);

  EXPECT_FALSE(f.exit->isActive());
  EXPECT_TRUE(f.routes.routes().empty()) << "no bypass routes left behind either";
  // The replaced device started with no allowed IPs for the gateway, so this /32 shows that the
  // disable reached the new device and not the closed one.
  EXPECT_EQ(f.allowedIps(1), (Lines{"100.64.0.3/32"}));
  EXPECT_EQ(f.log.count("[exit-client] device replaced: could not restore the exit through AQEBAQEB...: find WG "
                        "interface: no interface with address 100.64.0.2 \u2014 disabling"),
            1u);
  EXPECT_EQ(f.log.count("[exit-client] DISABLED"), 1u);
  EXPECT_EQ(f.clock.pendingTimers(), 0u) << "the watchdog ended";
}

}  // namespace
}  // namespace cv::mesh
