/*
 * Runs a real MeshManager against fakes: a WireGuard factory, an adapter, a scripted control
 * server and a clock that moves only when told. A test queues replies or breaks a fake, advances
 * the clock, waits for the sync loop to catch up and then compares status, log lines and recorded
 * calls. The loop works on its own thread, so the shared records are locked, and waiting is done
 * in real time by round count or by polling. The fixture ties the fakes together and outlives each
 * manager.
 */
#include "service/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <future>

#include "base/log.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/fake_adapter_config.hpp"
#include "platform/fake/fake_wireguard.hpp"

namespace cv::mesh {
namespace {

using namespace std::chrono_literals;

const std::string kPeerKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// The hex form by which the device text and setHandshake name the peer that the default reply
// lists under kPeerKey. The two constants must stay the same key.
const std::string kPeerHex = "0101010101010101010101010101010101010101010101010101010101010101";

// Scripted replies pass through the real interpretation, so tests see the same error texts as with
// a live server.
RegisterResult httpReply(int status, const std::string& body) { return interpretRegisterReply(status, body); }

// A control server in memory: scripted registration replies (then a default), and a record
// of every request and beacon.
struct ScriptedControl {
  // Guards the script and both records: the mesh uses them from its own threads while the test
  // pushes and counts.
  std::mutex mu;
  // Used up from the front. Once it is empty, defaultBody answers with 200, so a test queues only
  // the replies that differ and recovery follows by itself.
  std::deque<RegisterResult> script;
  // One peer and a storage block: this is why dispatches show a peer count of 1 and "storage on"
  // while the other features are absent.
  std::string defaultBody = R"({"mesh_ip":"100.64.0.2","peers":[{"device_name":"desk","wg_pub_key":")" + kPeerKey +
                            R"(","mesh_ip":"100.64.0.3"}],"my_storage":{"enabled":true}})";
  std::vector<RegisterRequest> requests;
  std::vector<HealthBeacon> beacons;

  void push(int status, const std::string& body) {
    std::lock_guard l(mu);
    script.push_back(httpReply(status, body));
  }
  size_t registrations() {
    std::lock_guard l(mu);
    return requests.size();
  }
  size_t beaconCount() {
    std::lock_guard l(mu);
    return beacons.size();
  }
};

// The manager owns its MeshControl, so it gets this thin view, and the shared state stays readable
// for the test after the manager has gone.
struct ControlView final : MeshControl {
  std::shared_ptr<ScriptedControl> s;
  RegisterResult registerDevice(const Context&, const RegisterRequest& req) override {
    std::lock_guard l(s->mu);
    // Recorded before a reply is chosen, so failed registrations count too.
    s->requests.push_back(req);
    if (s->script.empty()) return httpReply(200, s->defaultBody);
    auto r = std::move(s->script.front());
    s->script.pop_front();
    return r;
  }
  Result<int> postHealth(const Context&, const HealthBeacon& b) override {
    std::lock_guard l(s->mu);
    s->beacons.push_back(b);
    return 200;
  }
};

// Records every consumer call as one line, in order.
struct Recorder final : ExitGatewayConsumer, VpnGatewayConsumer, FeatureConsumer<MeshMyStorage>,
                        FeatureConsumer<MeshMyAI>, FeatureConsumer<MeshMyGatewayBlock>, FeatureConsumer<MeshMyWebUI>,
                        FeatureConsumer<MeshMyTunnel>, AccessPolicyConsumer {
  std::mutex mu;
  std::vector<std::string> calls;
  // Called by the apply overloads, which may run on the sync loop's thread while a test takes a
  // snapshot.
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return calls;
  }
  static std::string ctxText(const FeatureContext& c) { return c.meshIp + "|" + c.controlUrl + "|" + c.token; }
  // While set, a storage apply with a block waits for its context to end.
  std::atomic<bool> blockStorage = false;

  // The flag prints as 0 or 1, so "exit 0 1 CorVane" means off, with one peer.
  Status apply(const Context&, bool on, const std::vector<MeshPeer>& peers, const std::string& iface) override {
    add("exit " + std::to_string(on) + " " + std::to_string(peers.size()) + " " + iface);
    return ok();
  }
  Status apply(const Context&, const std::vector<std::string>& s, const std::vector<MeshPeer>& peers,
               const std::string& iface) override {
    add("vpn " + std::to_string(s.size()) + " " + std::to_string(peers.size()) + " " + iface);
    return ok();
  }
  Status apply(const Context& ctx, const std::optional<MeshMyStorage>& b, const FeatureContext& c) override {
    add(std::string("storage ") + (b ? "on " : "absent ") + ctxText(c));
    // An absent block returns at once even while blockStorage is set; otherwise turning storage
    // off during a stop would wait as well.
    if (!b || !blockStorage) return ok();
    // Sleeps on the context, not on the test's clock, so that a cancel ends it early. The recorded
    // error then tells what ended it.
    ctx.waitFor(std::chrono::seconds(10));
    add("storage ended: " + ctx.err().message());
    return fail(ctx.err());
  }
  Status apply(const Context&, const std::optional<MeshMyAI>& b, const FeatureContext& c) override {
    add(std::string("ai ") + (b ? "on " : "absent ") + ctxText(c));
    return ok();
  }
  Status apply(const Context&, const std::optional<MeshMyGatewayBlock>& b, const FeatureContext& c) override {
    add(std::string("gateway ") + (b ? "on " : "absent ") + ctxText(c));
    return ok();
  }
  Status apply(const Context&, const std::optional<MeshMyWebUI>& b, const FeatureContext& c) override {
    add(std::string("webui ") + (b ? "on " : "absent ") + ctxText(c));
    return ok();
  }
  Status apply(const Context&, const std::optional<MeshMyTunnel>& b, const FeatureContext& c) override {
    add(std::string("tunnel ") + (b ? "on " : "absent ") + ctxText(c));
    return ok();
  }
  Status apply(const Context&, const std::optional<std::string>& policy, const std::vector<MeshPeer>& peers,
               const std::string& iface) override {
    // Only the peer count and interface are recorded; the policy text is not.
    add("acl " + std::to_string(peers.size()) + " " + iface);
    return ok();
  }
};

// The manager holds pointers to these members. Managers are locals of the test body, so they are
// destroyed before TearDown runs and before the fakes go.
struct MeshTest : ::testing::Test {
  ManualClock clock;
  platform::FakeWireGuardFactory wireguard;
  platform::FakeAdapterConfig net;
  std::shared_ptr<ScriptedControl> control = std::make_shared<ScriptedControl>();
  Recorder rec;
  std::string dir;
  std::mutex logMu;
  std::vector<std::string> logged;
  MeshConfig cfg{"tok", "laptop", "203.0.113.9", "https://control.test"};

  void SetUp() override {
    char tmpl[] = "/tmp/cv-mesh-XXXXXX";
    dir = mkdtemp(tmpl);
    // Passes device changes on to the fake adapter, so that the interface appears and disappears
    // there along with the device.
    wireguard.setInterfaceHook([this](const std::string& n, bool e, bool u) { net.followDevice(n, e, u); });
    // The first device listens on 41000 and the next one on 41001, which is how tests recognise a
    // rebuilt device.
    wireguard.setNextListenPort(41000);
    log::setSink([this](std::string_view l) {
      // Log lines can come from the mesh's threads while logCount reads them.
      std::lock_guard lock(logMu);
      logged.emplace_back(l);
    });
  }
  void TearDown() override {
    // The sink captures this fixture and must be gone before the fixture is destroyed.
    log::setSink(nullptr);
    std::filesystem::remove_all(dir);
  }

  MeshDeps deps() {
    MeshDeps d;
    d.clock = &clock;
    d.wireguard = &wireguard;
    d.adapter = &net;
    // Copies the shared pointer, so every control made from these settings uses the same script
    // and records.
    d.makeControl = [c = control](const MeshConfig&) {
      auto v = std::make_unique<ControlView>();
      v->s = c;
      return v;
    };
    // One recorder fills all ten slots, so its list shows the order across consumers. Three slots
    // take the gateway block, hence three "gateway" lines per dispatch.
    d.consumers = MeshConsumers{&rec, &rec, &rec, &rec, &rec, &rec, &rec, &rec, &rec, &rec};
    d.keyPath = dir + "/Corvane/device.key";
    // With a single attempt, one refused create is enough to fail a start.
    d.adapterSettings.createAttempts = 1;
    return d;
  }
  std::unique_ptr<MeshManager> startMesh(MeshDeps d) {
    auto m = MeshManager::start(Context(), cfg, std::move(d));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? std::move(*m) : nullptr;
  }
  std::unique_ptr<MeshManager> startMesh() { return startMesh(deps()); }
  // One sync round: the ticker fires and the loop finishes the round.
  void round(MeshManager& m) {
    // Read before the clock moves; afterwards the loop might already have finished the round, and
    // the wait would be for one too many.
    int before = m.roundsCompleted();
    // One period of the sync ticker.
    clock.advance(30s);
    ASSERT_TRUE(m.waitForRounds(before + 1, 10s));
  }
  int logCount(std::string_view what) {
    std::lock_guard lock(logMu);
    int n = 0;
    // Counts lines that contain the text, not occurrences within a line.
    for (const auto& l : logged) n += l.find(what) != std::string::npos;
    return n;
  }
};

TEST_F(MeshTest, StartRegistersAssignsAndDispatchesInOrder) {
  auto m = startMesh();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status(), (std::pair<std::string, std::string>{"running", ""}));
  EXPECT_EQ(m->meshIp(), "100.64.0.2");
  EXPECT_EQ(m->listenPort(), 41000);
  ASSERT_EQ(control->requests.size(), 1u);
  const auto& req = control->requests[0];
  EXPECT_EQ(req.deviceName, "laptop");
  // The configured public address is joined with the port the device really got.
  EXPECT_EQ(req.endpoint, "203.0.113.9:41000");
  EXPECT_EQ(req.endpointMapped, "");
  EXPECT_EQ(req.wgPubKey, m->publicKey());
  auto netCalls = net.calls();
  // Leftover interfaces are swept and the address is deleted before it is added, so a stale copy
  // cannot make the add fail.
  EXPECT_EQ(netCalls, (std::vector<std::string>{"sweep CorVa", "del CorVane 100.64.0.2/24", "add CorVane 100.64.0.2/24",
                                                "echo CorVane 100.64.0.2"}));
  const std::string c = "100.64.0.2|https://control.test|tok";
  // The order is part of the expectation. The tunnel line has no mesh IP in its context, unlike
  // the other features.
  std::vector<std::string> want = {"exit 0 1 CorVane", "vpn 0 1 CorVane",       "storage on " + c, "ai absent " + c,
                                   "gateway absent " + c, "gateway absent " + c, "gateway absent " + c,
                                   "webui absent " + c, "tunnel absent |https://control.test|tok", "acl 1 CorVane"};
  // The dispatch may still be running when start returns, so this polls for up to a second (100
  // times 10 ms).
  for (int i = 0; i < 100 && rec.snapshot().size() < want.size(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.snapshot(), want);
  m->stop();
  EXPECT_EQ(wireguard.liveDevices(), 0);
}

TEST_F(MeshTest, FailedStartsCarryTheirPrefixAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(MeshDeps&)> arrange;
    std::string prefix;
  } cases[] = {
      {"key", [&](MeshDeps& d) { std::filesystem::create_directories(d.keyPath); }, "WireGuard key: "},
      {"engine", [&](MeshDeps&) { wireguard.failEngine(true); }, "wintun: "},
      {"create", [&](MeshDeps&) { wireguard.failCreates(1); }, "interface setup: wintun: CreateTUN failed: "},
      {"register", [&](MeshDeps&) { control->push(500, "boom"); }, "register with control plane: HTTP 500: boom"},
      {"bad reply", [&](MeshDeps&) { control->push(200, R"({"mesh_ip":""})"); },
       R"(register with control plane: bad response: {"mesh_ip":""})"},
      {"assign", [&](MeshDeps&) { net.failNextAdd("RTNETLINK answers: Permission denied"); },
       "assign IP: assign mesh IP to interface failed: "},
  };
  for (auto& c : cases) {
    auto d = deps();
    // A folder per row keeps the directory made by the key row out of the way of the others.
    d.keyPath = dir + "/" + c.name + "/device.key";
    c.arrange(d);
    auto m = MeshManager::start(Context(), cfg, std::move(d));
    ASSERT_FALSE(m) << c.name;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(m.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << m.error().message();
    EXPECT_EQ(wireguard.liveDevices(), 0) << c.name;
    // The engine failure stays on until it is cleared, while the other rows arrange a failure for
    // a single use.
    wireguard.failEngine(false);
  }
  EXPECT_TRUE(rec.snapshot().empty()) << "a failed start dispatches nothing";
}

TEST_F(MeshTest, RegistrationFailuresCountUntilSuccess) {
  auto m = startMesh();
  control->push(500, "boom");
  control->push(500, "boom");
  round(*m);
  // One failure alone leaves the status as it was; the second in a row changes it.
  EXPECT_EQ(m->status().first, "running");
  EXPECT_EQ(logCount("[mesh] sync: HTTP 500: boom"), 1);
  round(*m);
  EXPECT_EQ(m->status(), (std::pair<std::string, std::string>{"control-plane-down", "register failed 2x: HTTP 500: boom"}));
  // The script is empty now, so the default reply succeeds and ends the run of failures.
  round(*m);
  EXPECT_EQ(m->status(), (std::pair<std::string, std::string>{"running", ""}));
  // The start's own registration plus three rounds.
  EXPECT_EQ(control->registrations(), 4u);
}

TEST_F(MeshTest, WakeStartsARoundAtOnce) {
  auto m = startMesh();
  // The clock stands still in this test, so only the wake can cause the round.
  m->wakeNow();
  ASSERT_TRUE(m->waitForRounds(1, 10s));
  EXPECT_EQ(control->registrations(), 2u);
  EXPECT_FALSE(m->waitForRounds(2, 200ms)) << "one token, one round";
}

TEST_F(MeshTest, PermanentForbiddenPausesThirtyMinutesOrUntilWoken) {
  auto m = startMesh();
  control->push(403, R"({"permanent":true})");
  clock.advance(30s);
  // The round is not complete until its pause ends, so waitForRounds cannot tell when the 403 has
  // been handled; the status can.
  for (int i = 0; i < 1000 && m->status().first != "admin-disabled"; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(m->status(), (std::pair<std::string, std::string>{"admin-disabled", "Sign out and sign in to retry."}));
  clock.advance(29min);
  EXPECT_FALSE(m->waitForRounds(1, 200ms)) << "the loop holds during the pause";
  // The start and the refused attempt; no more during 29 of the 30 minutes.
  EXPECT_EQ(control->registrations(), 2u);
  m->wakeNow();  // ends the pause; the tick that came meanwhile starts the next round
  // Round 1 is the one that was paused and ends with the wake; round 2 is the one that registers
  // again.
  ASSERT_TRUE(m->waitForRounds(2, 10s));
  EXPECT_EQ(control->registrations(), 3u);
  // The next successful registration clears the admin's block.
  EXPECT_EQ(m->status(), (std::pair<std::string, std::string>{"running", ""}));
}

TEST_F(MeshTest, TransientForbiddenPausesFiveMinutes) {
  auto m = startMesh();
  control->push(403, R"({"reason":"maintenance","permanent":false})");
  clock.advance(30s);
  for (int i = 0; i < 1000 && m->status().first != "admin-disabled"; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(m->status().second, "Control plane returned 403; will retry every 5 min.");
  EXPECT_EQ(logCount("transient 403 from control plane: mesh disabled by admin (transient): maintenance"), 1);
  // The status is set just before the pause's timer is armed; advancing earlier would leave
  // that timer due at a time the test never advances past again.
  ASSERT_TRUE(clock.waitForTimers(3, 10s)) << "ticker, beacon and pause timers";
  // One second short of five minutes, so the loop must still hold; the next second ends the pause.
  clock.advance(4min + 59s);
  EXPECT_FALSE(m->waitForRounds(1, 200ms));
  clock.advance(1s);
  // Again two rounds: the paused one, then the retry.
  ASSERT_TRUE(m->waitForRounds(2, 10s));
  EXPECT_EQ(m->status(), (std::pair<std::string, std::string>{"running", ""})) << "the retry succeeded";
}

TEST_F(MeshTest, StopEndsAPauseAtOnceAndNothingHappensAfterwards) {
  auto m = startMesh();
  control->push(403, R"({"permanent":true})");
  clock.advance(30s);
  for (int i = 0; i < 1000 && m->status().first != "admin-disabled"; i++) std::this_thread::sleep_for(1ms);
  // Stop runs on another thread so that the wait for it can be limited. The clock is not advanced,
  // so a stop that waited for the pause timer would not return.
  auto stopped = std::async(std::launch::async, [&] { m->stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop waited out the pause";
  auto regs = control->registrations();
  auto beacons = control->beaconCount();
  auto calls = rec.snapshot().size();
  EXPECT_EQ(wireguard.liveDevices(), 0);
  // Longer than the 30-minute pause and many ticker and beacon periods: any timer still served
  // would show up in the counts.
  clock.advance(2h);
  m->wakeNow();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(control->registrations(), regs);
  EXPECT_EQ(control->beaconCount(), beacons);
  EXPECT_EQ(rec.snapshot().size(), calls);
  auto all = rec.snapshot();
  // One line for each of the ten consumers. Stopping hands them no peers, no blocks and an empty
  // mesh IP, in the same order as a normal dispatch.
  std::vector<std::string> tail(all.end() - 10, all.end());
  const std::string off = "|https://control.test|tok";
  EXPECT_EQ(tail, (std::vector<std::string>{"exit 0 0 CorVane", "vpn 0 0 CorVane", "storage absent " + off, "ai absent " + off,
                                            "gateway absent " + off, "gateway absent " + off, "gateway absent " + off,
                                            "webui absent " + off, "tunnel absent " + off, "acl 0 CorVane"}));
}

TEST_F(MeshTest, StopEndsAnApplyInProgressThroughItsContext) {
  auto m = startMesh();
  // Set only after the start; the check below makes sure that the first storage apply has been
  // recorded before the round begins.
  rec.blockStorage = true;
  auto seen = [&](const std::string& call) {
    auto calls = rec.snapshot();
    return std::count(calls.begin(), calls.end(), call);
  };
  const std::string on = "storage on 100.64.0.2|https://control.test|tok";
  ASSERT_EQ(seen(on), 1);
  clock.advance(30s);  // the round's dispatch now waits in the storage apply
  // The call is recorded before it waits, so a second line shows that the apply has been entered.
  for (int i = 0; i < 1000 && seen(on) < 2; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(seen(on), 2);
  auto stopped = std::async(std::launch::async, [&] { m->stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // "canceled" shows that the stop ended the wait, not the ten seconds running out.
  EXPECT_EQ(seen("storage ended: context canceled"), 1);
  EXPECT_EQ(logCount("[mesh] storage apply: context canceled"), 1);
  // Turning the features off runs on a context of its own, which the stop did not cancel.
  EXPECT_EQ(seen("storage absent |https://control.test|tok"), 1);
  EXPECT_EQ(wireguard.liveDevices(), 0);
}

TEST_F(MeshTest, HandshakeStallNeedsTwoStrikesWithReachableControlPlane) {
  auto d = deps();
  // Short enough to be passed in a few rounds of 30 s.
  d.timings.handshakeStallThreshold = 60s;
  auto m = startMesh(std::move(d));
  wireguard.last()->setHandshake(kPeerHex, 0);  // a peer that never completed a handshake
  round(*m);  // 30 s since the device came up
  round(*m);  // 60 s: not beyond the threshold
  EXPECT_EQ(logCount("handshake stall"), 0);
  // Queued for the third round, where the watchdog judges the handshake before the registration
  // fails. The strike therefore still counts, and the failure affects the round after it.
  control->push(500, "down");
  round(*m);  // 90 s: strike 1; the registration fails
  EXPECT_EQ(logCount("(strike 1/2)"), 1);
  round(*m);  // after a failed registration the stall is not judged, nor are strikes reset
  EXPECT_EQ(logCount("handshake stall"), 1);
  EXPECT_EQ(wireguard.devices().size(), 1u);
  round(*m);  // strike 2: rebuild
  EXPECT_EQ(logCount("(strike 2/2)"), 1);
  EXPECT_EQ(logCount("watchdog detected problem: no peer handshake despite reachable control plane"), 1);
  // The factory remembers closed devices as well: two were made and one is live.
  EXPECT_EQ(wireguard.devices().size(), 2u);
  EXPECT_EQ(wireguard.liveDevices(), 1);
  EXPECT_EQ(m->status().first, "running");
  EXPECT_EQ(m->listenPort(), 41001);
}

TEST_F(MeshTest, RebuildFailuresGoOnAndTheFifthSetsSetupFailed) {
  auto m = startMesh();
  // Far more refusals than the six rounds can use up, so every rebuild fails until the count is
  // reset.
  wireguard.failCreates(1000);
  net.removeInterface("CorVane");
  auto regs = control->registrations();
  for (int i = 1; i <= 6; i++) {
    round(*m);
    // Rounds 1 to 4 report the missing interface; from the fifth on the status is setup-failed,
    // and the attempts continue.
    EXPECT_EQ(m->status().first, i < 5 ? "interface-gone" : "setup-failed") << i;
  }
  EXPECT_EQ(m->status().second.rfind("rebuild failed 6 times: wintun: CreateTUN failed: ", 0), 0u) << m->status().second;
  // Logged once, although a sixth attempt fails as well.
  EXPECT_EQ(logCount("rebuild failed (5/5)"), 1);
  EXPECT_EQ(control->registrations(), regs) << "a round with a failed rebuild does not register";
  wireguard.failCreates(0);
  round(*m);
  EXPECT_EQ(m->status(), (std::pair<std::string, std::string>{"running", ""}));
  // Only the round whose rebuild worked has registered.
  EXPECT_EQ(control->registrations(), regs + 1);
}

TEST_F(MeshTest, RebuildKeepsTheHandleAndFiresTheReplacedHookOnce) {
  auto m = startMesh();
  auto handle = m->device();
  auto first = wireguard.last();
  const std::string peerText = "public_key=" + kPeerHex + "\npersistent_keepalive_interval=25\n";
  // Atomic because the hook runs during a round, on the loop's thread.
  std::atomic<int> calls = 0;
  // The subscription lasts as long as `sub` is kept. The hook gets the handle and writes its
  // settings again, as the new device starts without them.
  auto sub = handle->onReplaced("test part", [&](const Context& ctx, DeviceHandle& dev) {
    calls++;
    return dev.ipcSet(ctx, peerText);
  });

  round(*m);
  EXPECT_EQ(calls, 0) << "a healthy round replaces nothing";
  net.removeInterface("CorVane");
  round(*m);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(first->closed());
  auto second = wireguard.last();
  ASSERT_NE(second, first);
  // It is also the last text set, so nothing was written to the device after the hook in that
  // round.
  EXPECT_EQ(second->texts().back(), peerText) << "the part's state is on the new device";
  auto get = handle->ipcGet(Context());
  ASSERT_TRUE(get);
  EXPECT_NE(get->find("listen_port=41001"), std::string::npos) << "the handle reaches the new device";

  round(*m);
  EXPECT_EQ(calls, 1);
  sub.reset();
  net.removeInterface("CorVane");
  round(*m);
  // The one from the start and one for each of the two removals.
  EXPECT_EQ(wireguard.devices().size(), 3u);
  EXPECT_EQ(calls, 1) << "an ended subscription is not called";

  m->stop();
  // The handle outlives the device: after a stop it answers with errNoDevice and does not reach
  // into the closed one.
  auto after = handle->ipcSet(Context(), peerText);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(errNoDevice()));
}

TEST_F(MeshTest, BeaconAfterTenSecondsThenEveryMinute) {
  auto m = startMesh();
  clock.advance(9s);
  // Real time for the beacon thread to act, in case it would send too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(control->beaconCount(), 0u);
  clock.advance(1s);
  for (int i = 0; i < 1000 && control->beaconCount() < 1; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(control->beaconCount(), 1u);
  {
    // The inner block releases the lock before beaconCount takes it again; std::mutex is not
    // recursive, so holding it on would deadlock.
    std::lock_guard l(control->mu);
    const auto& b = control->beacons[0];
    EXPECT_EQ(b.deviceName, "laptop");
    EXPECT_EQ(b.meshIp, "100.64.0.2");
    EXPECT_EQ(b.meshStatus, "running");
    EXPECT_EQ(b.peerCount, 1);
    EXPECT_EQ(b.listenPort, 41000);
  }
  // The first beacon came at 10 s, so the second is due at 70 s.
  clock.advance(60s);
  for (int i = 0; i < 1000 && control->beaconCount() < 2; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(control->beaconCount(), 2u);
}

}  // namespace
}  // namespace cv::mesh
