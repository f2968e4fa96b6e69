/*
 * Keeps one device in the mesh from its first registration to teardown. start() loads the key and
 * runs startUp(), which brings up the adapter, registers, configures the peers and then starts two
 * loops. In each round syncLoop() checks the adapter, registers again and hands the reply to the
 * peers, relay and consumers, while beaconLoop() reports the resulting state. Timers, callers and
 * loops meet through the flags in s_, guarded by its mutex and signalled by one condition
 * variable.
 */
#include "service/mesh/mesh.hpp"

#include <atomic>

#include "base/ip.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "service/mesh/health.hpp"

namespace cv::mesh {

namespace {
constexpr const char* kWintunSetupFailed = "wintun.dll setup failed";
constexpr const char* kPermanentNoReason = "Sign out and sign in to retry.";
// The wait itself comes from transientPause, so a change to that setting must change this text
// too.
constexpr const char* kTransientReason = "Control plane returned 403; will retry every 5 min.";
constexpr const char* kReasonAdapter = "wintun adapter missing or wrong IP";
constexpr const char* kReasonDevice = "wireguard device unresponsive";
constexpr const char* kReasonStall = "no peer handshake despite reachable control plane (wedged data path)";
}  // namespace

// Sets `flag` after `first` and then every `period` until the mesh stops; at most one
// pending tick, like a ticker's channel.
void MeshManager::armPeriodic(const std::shared_ptr<Shared>& s, Clock& clock, Duration first, Duration period,
                              bool Shared::*flag, std::shared_ptr<Timer> Shared::*slot) {
  // stop() sets `stopping` and stops the timers under this same mutex, so no timer can be stored
  // after that. With a first delay of 10 s and a period of 60 s, ticks come after about 10, 70 and
  // 130 s.
  std::lock_guard lock(s->mu);
  if (s->stopping) return;
  // The state owns the timer and the timer its callback, so a strong reference here would form a
  // cycle. The clock must outlive the timer.
  std::weak_ptr<MeshManager::Shared> weak = s;
  (*s).*slot = clock.afterFunc(first, [weak, &clock, period, flag, slot] {
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard l(shared->mu);
      if (shared->stopping) return;
      (*shared).*flag = true;
    }
    shared->cv.notify_all();
    // Runs after the lock is released, because armPeriodic() takes the same mutex, which is not
    // recursive.
    armPeriodic(shared, clock, period, period, flag, slot);
  });
}

struct MeshManager::AclRun {
  Task task;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Relies on the declaration order of the members: clock_ and parts_ read deps_, and adapter_ reads
// deps_ and key_, so those must stay declared first.
MeshManager::MeshManager(MeshConfig cfg, MeshDeps deps, DeviceKey key)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      clock_(*deps_.clock),
      key_(std::move(key)),
      parts_(deps_.makeParts()),
      adapter_(*deps_.wireguard, *deps_.adapter, *deps_.clock, key_.privateKey, deps_.adapterSettings) {
  control_ = deps_.makeControl(cfg_);
  // The relay's probes may outlive a round; they find the loop through the shared state.
  parts_.relay->setWakeSyncLoop([weak = std::weak_ptr<Shared>(s_)] {
    if (auto s = weak.lock()) wake(*s);
  });
}

MeshManager::~MeshManager() { stop(); }

Result<std::unique_ptr<MeshManager>> MeshManager::start(const Context& ctx, MeshConfig cfg, MeshDeps deps) {
  auto key = loadOrGenerateKey(deps.keyPath);
  if (!key) return failWrap("WireGuard key", key.error());
  CV_LOG("[mesh] public key: {}", key->publicKeyBase64);
  std::unique_ptr<MeshManager> m(new MeshManager(std::move(cfg), std::move(deps), std::move(*key)));
  if (auto st = m->startUp(ctx); !st) {
    m->stopped_ = true;  // nothing of it runs; the destructor must not tear down features
    return fail(st.error());
  }
  return m;
}

// The order counts: the adapter supplies the port that discovery and the router mapping need, both
// feed the registration request, and the reply brings the mesh IP, relay and peers. No loop runs
// yet, so meshIp_ needs no lock.
Status MeshManager::startUp(const Context& ctx) {
  if (auto st = deps_.wireguard->ensureEngine(ctx, cfg_.controlUrl); !st) {
    setStatus(status::kSetupFailed, kWintunSetupFailed);
    return failWrap("wintun", st.error());
  }
  adapter_.sweepStaleAdapters(ctx);
  if (auto st = adapter_.setupInterface(ctx); !st) return failWrap("interface setup", st.error());
  {
    std::lock_guard lock(s_->mu);
    s_->listenPort = adapter_.listenPort();
  }

  // From here on a failure must not leave the adapter or a router mapping behind.
  bool mapperStarted = false;
  auto undo = [&](Error e) {
    if (mapperStarted) parts_.nat->stopMapper();
    adapter_.close();
    return fail(std::move(e));
  };

  if (auto ip = parts_.nat->discoverEndpoint(ctx, adapter_.listenPort())) cfg_.publicIp = *ip;
  if (adapter_.listenPort() > 0) {
    parts_.nat->startMapper(adapter_.listenPort());
    mapperStarted = true;
  }
  auto reg = control_->registerDevice(ctx, buildRegisterRequest());
  if (!reg) return undo(reg.error().error.wrap("register with control plane"));

  meshIp_ = reg->meshIp;
  CV_LOG("[mesh] assigned mesh IP: {}", meshIp_);
  if (auto st = adapter_.assignIp(ctx, *Ipv4::parse(meshIp_)); !st) return undo(st.error().wrap("assign IP"));

  auto& dev = *adapter_.device();
  if (reg->relay) parts_.relay->addRelayPeer(ctx, dev, *reg->relay, reg->peers);
  parts_.peers->applyPeers(ctx, dev, reg->peers);
  countPeers(reg->peers);
  CV_LOG("[mesh] online — {} ({} peer(s), relay: {})", meshIp_, reg->peers.size(), reg->relay ? "true" : "false");
  dispatch(ctx, *reg);

  setStatus(status::kRunning, "");
  armPeriodic(s_, clock_, deps_.timings.syncInterval, deps_.timings.syncInterval, &Shared::tickPending,
              &Shared::tickTimer);
  armPeriodic(s_, clock_, deps_.timings.beaconDelay, deps_.timings.beaconInterval, &Shared::beaconPending,
              &Shared::beaconTimer);
  // The loops start last because they use `this`, and meshIp_ must be final before they read it.
  loop_ = Task::start(root_, [this](const Context& c) { syncLoop(c); });
  beacon_ = Task::start(root_, [this](const Context& c) { beaconLoop(c); });
  return ok();
}

// A new reason is stored even when the status stays the same, but only a change of status is
// logged.
void MeshManager::setStatus(const std::string& value, const std::string& reason) {
  std::string old;
  {
    std::lock_guard lock(s_->mu);
    old = s_->status;
    s_->status = value;
    s_->reason = reason;
  }
  if (old == value) return;
  if (reason.empty()) CV_LOG("[mesh] status: {} → {}", old, value);
  else CV_LOG("[mesh] status: {} → {} ({})", old, value, reason);
}

std::pair<std::string, std::string> MeshManager::status() {
  std::lock_guard lock(s_->mu);
  return {s_->status, s_->reason};
}

int MeshManager::listenPort() {
  std::lock_guard lock(s_->mu);
  return s_->listenPort;
}

// Static, so the relay's callback needs only the shared state. Several threads wait on one
// condition variable; notify_one could wake the beacon loop and leave the sync loop asleep.
void MeshManager::wake(Shared& s) {
  {
    std::lock_guard lock(s.mu);
    s.wakePending = true;
  }
  s.cv.notify_all();
}

void MeshManager::wakeNow() { wake(*s_); }

int MeshManager::roundsCompleted() {
  std::lock_guard lock(s_->mu);
  return s_->rounds;
}

// The timeout is real time, not clock_ time. Failed rounds count too, and a round that pauses
// counts once its pause ends.
bool MeshManager::waitForRounds(int n, Duration realTimeout) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, realTimeout, [&] { return s_->rounds >= n; });
}

// A router mapping wins over the public IP joined with the adapter's port. With no mapping, an
// empty IP or port 0 leaves the endpoint unset.
RegisterRequest MeshManager::buildRegisterRequest() {
  RegisterRequest req;
  req.deviceName = cfg_.deviceId;
  req.wgPubKey = key_.publicKeyBase64;
  int port = adapter_.listenPort();
  if (auto mapped = parts_.nat->mappedEndpoint()) {
    req.endpoint = *mapped;
    req.endpointMapped = "1";
  } else if (!cfg_.publicIp.empty() && port > 0) {
    req.endpoint = cfg_.publicIp + ":" + std::to_string(port);
  }
  if (auto lan = parts_.nat->lanAddress(); lan && port > 0) req.lanEndpoint = *lan + ":" + std::to_string(port);
  return req;
}

void MeshManager::countPeers(const std::vector<MeshPeer>& peers) {
  int n = 0;
  for (const auto& p : peers)
    if (p.key) n++;
  std::lock_guard lock(s_->mu);
  s_->peerCount = n;
}

namespace {
// An apply that failed is logged; the next registration applies again.
void reportApply(const char* consumer, const Status& st) {
  if (!st) CV_LOG("[mesh] {} apply: {}", consumer, st.error());
}
}  // namespace

// Calls the consumers one after another on the calling thread; a failed one does not hold back the
// rest. Only the access policy is applied in a task of its own.
void MeshManager::dispatch(const Context& ctx, const MeshRegistration& reg) {
  const auto& c = deps_.consumers;
  const auto& iface = interfaceName();
  FeatureContext feature{reg.meshIp, cfg_.controlUrl, cfg_.token};
  reportApply("exit gateway", c.exitGateway->apply(ctx, reg.isExitGateway, reg.peers, iface));
  reportApply("vpn gateway", c.vpnGateway->apply(ctx, reg.myAdvertisedSubnets, reg.peers, iface));
  reportApply("storage", c.storage->apply(ctx, reg.myStorage, feature));
  reportApply("ai", c.ai->apply(ctx, reg.myAi, feature));
  reportApply("gateway", c.gateway->apply(ctx, reg.myGateway, feature));
  reportApply("mcp gateway", c.mcpGateway->apply(ctx, reg.myMcpGateway, feature));
  reportApply("a2a gateway", c.a2aGateway->apply(ctx, reg.myA2aGateway, feature));
  reportApply("webui", c.webui->apply(ctx, reg.myWebUi, feature));
  reportApply("reverse tunnel", c.reverseTunnel->apply(ctx, reg.myTunnel, FeatureContext{"", cfg_.controlUrl, cfg_.token}));
  applyAccessPolicyLater(reg);
}

void MeshManager::applyAccessPolicyLater(const MeshRegistration& reg) {
  // Finished runs are joined here so the list stays short.
  std::erase_if(aclRuns_, [](const std::unique_ptr<AclRun>& r) { return r->done->load(); });
  auto run = std::make_unique<AclRun>();
  // The task can outlive the registration, so it takes its own copies of policy, peers and
  // interface name. It shares the done flag rather than pointing at the AclRun.
  run->task = Task::start(root_, [acl = deps_.consumers.accessPolicy, policy = reg.accessPolicy, peers = reg.peers,
                                  iface = interfaceName(), done = run->done](const Context& ctx) {
    reportApply("access policy", acl->apply(ctx, policy, peers, iface));
    done->store(true);
  });
  aclRuns_.push_back(std::move(run));
}

void MeshManager::syncLoop(const Context& ctx) {
  for (;;) {
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->stopping || s_->tickPending || s_->wakePending; });
      if (s_->stopping) return;
      // Uses up one flag per round. If a tick and a wake are both pending, the tick goes first and
      // the wake brings a second round; a wake during a round is kept for the next.
      if (s_->tickPending) s_->tickPending = false;
      else s_->wakePending = false;
    }
    syncRound(ctx);
    {
      std::lock_guard lock(s_->mu);
      s_->rounds++;
    }
    s_->cv.notify_all();
  }
}

// Waits until `until` or a wake token; false when the mesh stops. The end is fixed before the
// status changes, so the pause counts from the refusal, not from when this wait begins.
bool MeshManager::waitPause(const Context& ctx, TimePoint until) {
  std::unique_lock lock(s_->mu);
  if (s_->stopping) return false;
  s_->pauseOver = false;
  std::weak_ptr<Shared> weak = s_;
  // The end may already have passed, hence the clamp to zero. If a 300 s pause begins waiting 2 s
  // after the refusal, 298 s remain.
  auto remaining = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(until - clock_.now()));
  s_->pauseTimer = clock_.afterFunc(remaining, [weak] {
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard l(shared->mu);
      shared->pauseOver = true;
    }
    shared->cv.notify_all();
  });
  s_->cv.wait(lock, [&] { return s_->stopping || s_->pauseOver || s_->wakePending; });
  auto timer = std::move(s_->pauseTimer);
  if (s_->stopping) return false;
  // A wake that cuts the pause short is used up here and starts no round by itself, though a tick
  // left from the pause does. If the time ran out first, the wake stays for syncLoop().
  if (!s_->pauseOver) s_->wakePending = false;
  lock.unlock();
  timer->stop();
  return true;
}

// Returns true when the round may go on to register, either because the adapter was fine or
// because the rebuild worked.
bool MeshManager::watchdog(const Context& ctx) {
  auto ip = *Ipv4::parse(meshIp_);
  bool adapterOk = adapter_.interfaceHasAddress(ip);
  bool deviceOk = adapter_.deviceResponsive(ctx);
  bool dataOk = true;
  // Old handshakes point to a broken data path only while the control server answers. After a
  // failed registration the check is skipped and the strikes keep their count.
  if (adapterOk && deviceOk && registerFailures_ == 0) {
    auto stall = adapter_.handshakeStallInfo(ctx, deps_.timings.handshakeStallThreshold);
    if (stall.stalled) {
      stallStrikes_++;
      auto age = std::chrono::round<std::chrono::seconds>(stall.age);
      CV_LOG("[mesh] handshake stall: newest handshake {} ago with control plane reachable (strike {}/{})",
             goDuration(age), stallStrikes_, deps_.timings.stallStrikeLimit);
      // With a limit of 2, the first stall gives 1 < 2 and is tolerated; a second, with no good
      // check between, gives 2 < 2, which is false, and forces a rebuild.
      dataOk = stallStrikes_ < deps_.timings.stallStrikeLimit;
    } else {
      stallStrikes_ = 0;
    }
  }
  if (adapterOk && deviceOk && dataOk) return true;

  const char* reason = !adapterOk ? kReasonAdapter : !deviceOk ? kReasonDevice : kReasonStall;
  CV_LOG("[mesh] watchdog detected problem: {} — rebuilding", reason);
  setStatus(status::kInterfaceGone, reason);
  auto st = adapter_.rebuild(ctx, ip, parts_.peers->takeLanRoutes());
  {
    std::lock_guard lock(s_->mu);
    s_->listenPort = adapter_.listenPort();
  }
  if (!st) {
    rebuildFailures_++;
    CV_LOG("[mesh] rebuild failed ({}/{}): {}", rebuildFailures_, deps_.timings.rebuildFailureLimit, st.error());
    // With a limit of 5, failures 1 to 4 leave the status at interface-gone and the fifth makes it
    // setup-failed. Later rounds still try to rebuild.
    if (rebuildFailures_ >= deps_.timings.rebuildFailureLimit)
      setStatus(status::kSetupFailed, fmt::format("rebuild failed {} times: {}", rebuildFailures_, st.error()));
    return false;
  }
  stallStrikes_ = 0;
  setStatus(status::kRunning, "");
  rebuildFailures_ = 0;
  // What hangs off the engine configured the old device: it applies its state again now,
  // not only at the next registration.
  adapter_.device()->notifyReplaced(ctx);
  return true;
}

void MeshManager::syncRound(const Context& ctx) {
  // The watchdog also runs after a failed rebuild left no device, so rebuilds go on.
  if (!meshIp_.empty() && (adapter_.hasDevice() || rebuildFailures_ > 0)) {
    if (!watchdog(ctx)) return;
  }
  if (auto ip = parts_.nat->refreshEndpoint(ctx, adapter_.listenPort(), cfg_.publicIp)) cfg_.publicIp = *ip;

  auto reg = control_->registerDevice(ctx, buildRegisterRequest());
  if (ctx.done()) return;  // stopping: the round's result no longer matters
  if (!reg) {
    const auto& failure = reg.error();
    // A refusal by the admin does not raise registerFailures_. Both kinds hold the sync loop, and
    // with it the watchdog, in waitPause(); a later round then registers again.
    if (failure.disabled) {
      if (failure.disabled->permanent) {
        auto reason = failure.disabled->reason.empty() ? kPermanentNoReason : failure.disabled->reason;
        auto until = clock_.now() + deps_.timings.permanentPause;
        CV_LOG("[mesh] admin disabled (permanent): {} — pausing register loop (30 min poll)", reason);
        setStatus(status::kAdminDisabled, reason);
        waitPause(ctx, until);
      } else {
        auto until = clock_.now() + deps_.timings.transientPause;
        CV_LOG("[mesh] transient 403 from control plane: {} — keeping mesh up, retrying every 5 min", failure.error);
        setStatus(status::kAdminDisabled, kTransientReason);
        waitPause(ctx, until);
      }
      return;
    }
    CV_LOG("[mesh] sync: {}", failure.error);
    registerFailures_++;
    // The first failure is only logged; the status changes from the second without a success
    // between.
    if (registerFailures_ >= 2)
      setStatus(status::kControlPlaneDown, fmt::format("register failed {}x: {}", registerFailures_, failure.error));
    return;
  }

  // A successful registration ends an outage and an admin's block alike: the control
  // server answered and the mesh works, so nothing is left to warn about.
  if (auto now = status().first; now == status::kControlPlaneDown || now == status::kAdminDisabled)
    setStatus(status::kRunning, "");
  // The handle exists even with no device behind it, so device steps are guarded while peer
  // counting and dispatch still run.
  auto& dev = *adapter_.device();
  if (dev.hasDevice()) {
    if (reg->relay) parts_.relay->addRelayPeer(ctx, dev, *reg->relay, reg->peers);
    parts_.peers->syncPeers(ctx, dev, reg->peers, reg->relay);
  }
  countPeers(reg->peers);
  dispatch(ctx, *reg);
  if (dev.hasDevice()) parts_.relay->maybeFlipRelayPort(ctx, dev);
  registerFailures_ = 0;
}

void MeshManager::beaconLoop(const Context& ctx) {
  for (;;) {
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->stopping || s_->beaconPending; });
      if (s_->stopping) return;
      s_->beaconPending = false;
    }
    if (cfg_.token.empty() || cfg_.controlUrl.empty()) continue;
    HealthBeacon b;
    b.platform = deps_.beaconPlatform;
    b.deviceName = cfg_.deviceId;
    b.meshIp = meshIp_;
    {
      // Copies the values under the lock and posts after releasing it, so a slow server cannot
      // hold up status changes or wakes.
      std::lock_guard lock(s_->mu);
      b.meshStatus = s_->status;
      b.statusReason = s_->reason;
      b.peerCount = s_->peerCount;
      b.listenPort = s_->listenPort;
    }
    sendHealthBeacon(ctx, *control_, b);
  }
}

void MeshManager::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    // Flag and timers change under one lock: a timer callback that runs later sees `stopping` and
    // does not arm itself again.
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    for (auto* t : {&s_->tickTimer, &s_->beaconTimer, &s_->pauseTimer})
      if (*t) (*t)->stop();
  }
  // The notify frees loops waiting on the condition variable; the cancel reaches calls running
  // under the loops' context.
  s_->cv.notify_all();
  root_.cancel();
  // The loops must end first: a late round could switch features back on, and the sync loop also
  // appends to aclRuns_, cleared below.
  loop_.stop();
  beacon_.stop();
  aclRuns_.clear();  // joins the policy applies still running

  parts_.nat->stopMapper();
  // The loops' context is cancelled by now; turning everything off gets one of its own.
  Context teardown;
  const auto& c = deps_.consumers;
  const auto& iface = interfaceName();
  reportApply("exit gateway", c.exitGateway->apply(teardown, false, {}, iface));
  reportApply("vpn gateway", c.vpnGateway->apply(teardown, {}, {}, iface));
  FeatureContext off{"", cfg_.controlUrl, cfg_.token};
  reportApply("storage", c.storage->apply(teardown, std::nullopt, off));
  reportApply("ai", c.ai->apply(teardown, std::nullopt, off));
  reportApply("gateway", c.gateway->apply(teardown, std::nullopt, off));
  reportApply("mcp gateway", c.mcpGateway->apply(teardown, std::nullopt, off));
  reportApply("a2a gateway", c.a2aGateway->apply(teardown, std::nullopt, off));
  reportApply("webui", c.webui->apply(teardown, std::nullopt, off));
  reportApply("reverse tunnel", c.reverseTunnel->apply(teardown, std::nullopt, off));
  reportApply("access policy", c.accessPolicy->apply(teardown, std::nullopt, {}, iface));
  parts_.peers->removeRoutes(teardown);
  parts_.relay->stop();
  // A failed rebuild can have left no device, and then there is nothing to close.
  if (adapter_.hasDevice()) {
    adapter_.close();
    CV_LOG("[mesh] interface closed");
  }
}

}  // namespace cv::mesh
