/*
 * Steers this device's IPv4 traffic through one gateway peer and takes that back on request or
 * when the gateway stops working. enable checks its input, retires an exit through another gateway
 * and runs enableLocked, which sets the peer's allowed IPs, the routes, the device hook and the
 * watchdog. From then on callers, the watchdog loop and the device hook share the state under mu_.
 * Methods ending in Locked expect that lock to be held; a teardown collects a Retired under it and
 * calls finish after releasing it.
 */
#include "service/mesh/exit_client.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "service/mesh/exit_bypass.hpp"
#include "service/mesh/exit_peer_texts.hpp"
#include "service/mesh/peer_paths.hpp"

namespace cv::mesh {
namespace {

std::string urlHost(std::string_view controlUrl) {
  auto url = net::Url::parse(controlUrl);
  return url ? url->host : std::string();
}

std::string keyPrefix(const WgKey& key) { return key.base64().substr(0, 8) + "..."; }

std::string ipList(const std::vector<Ipv4>& ips) {
  std::vector<std::string> texts;
  for (const auto& ip : ips) texts.push_back(ip.toString());
  return goList(texts);
}

}  // namespace

void ExitClientState::Retired::finish() {
  subscription.reset();
  watchdog.stop();
}

ExitClientState::ExitClientState(ExitClientDeps deps) : deps_(std::move(deps)) {
  // Settings are read from deps_, because the parameter has been moved from by now.
  const auto& s = deps_.settings;
  probe_ = deps_.probe ? deps_.probe : tcpConnectProbe(s.probeHost, s.probePort, s.probeTimeout);
  if (!deps_.controlDomain) deps_.controlDomain = urlHost;
}

ExitClientState::~ExitClientState() {
  Retired retired;
  {
    std::lock_guard lock(mu_);
    if (active_) retired = takeDownLocked();
  }
  // The watchdog and the device hook both capture this, so they are ended before the members go
  // away.
  retired.finish();
  lifetime_.cancel();
}

Context ExitClientState::removalContext() const { return Context().withTimeout(deps_.settings.removalTimeout); }

BypassHosts ExitClientState::bypassHosts(const std::string& controlUrl) const {
  std::string domain = deps_.controlDomain(controlUrl);
  return BypassHosts{.relayHost = "relay." + domain, .controlHost = domain, .stunHost = deps_.settings.stunHost};
}

Status ExitClientState::enable(const Context& ctx, const std::string& gatewayPubKey, const std::string& gatewayMeshIp,
                               service::Mesh& mesh) {
  // Checked before anything changes: both values go into the peer text and the routes.
  auto ip = Ipv4::parse(gatewayMeshIp);
  if (!ip) return fail("gateway mesh IP " + goQuote(gatewayMeshIp) + " is not an IPv4 address");
  auto key = WgKey::fromBase64(gatewayPubKey);
  if (!key) return fail("invalid public key");
  Gateway gw{*key, *ip};
  auto device = mesh.device();
  if (!device) return fail(errNoDevice());

  Retired previous;
  Status result = ok();
  {
    std::lock_guard lock(mu_);
    // Enabling the same gateway again succeeds without touching anything. A switch takes the old
    // exit down first, so if the new gateway then fails, the exit stays off and does not return to
    // the old one.
    if (active_ && gatewayKey_ == gw.key && gatewayMeshIp_ == gw.meshIp) return ok();
    // Another gateway: the first one's routes go, and its peer carries only its own address.
    if (active_) previous = disableLocked(device_);
    result = enableLocked(ctx, gw, mesh, device);
  }
  previous.finish();
  return result;
}

Status ExitClientState::enableLocked(const Context& ctx, const Gateway& gw, service::Mesh& mesh,
                                     const std::shared_ptr<DeviceHandle>& device) {
  // The steps down to the interface lookup only gather values, so their errors return directly.
  // The peer text is the first change; a route failure after it goes through undo. The state is
  // written once the last route stands, which keeps active_ false on each failure.
  const auto& s = deps_.settings;
  auto& routes = deps_.routes;
  std::string controlUrl = mesh.controlUrl();
  auto bypass = resolveBypassIps(ctx, bypassHosts(controlUrl), deps_.resolve, *device, gw.key);
  if (!bypass) return failWrap("resolve bypass IPs", bypass.error());
  auto physical = routes.physicalDefaultGateway(ctx);
  if (!physical) return failWrap("detect default gateway", physical.error());
  auto own = Ipv4::parse(mesh.meshIp());
  if (!own) return failWrap("find WG interface", own.error());
  auto wgIf = routes.interfaceWithAddress(ctx, *own);
  if (!wgIf) return failWrap("find WG interface", wgIf.error());
  if (auto st = device->ipcSet(ctx, exitAllTrafficText(gw.key, gw.meshIp, s.keepaliveSec)); !st)
    return failWrap("update allowed_ips", st.error());

  std::vector<Ipv4> installed;
  // Captures installed by reference and so sees the routes added up to the failure: if the third
  // of five fails, the first two are deleted. The split defaults need no entry here, since
  // installSplitDefaults removes its own half.
  auto undo = [&](const Error& err) -> Status {
    Context removal = removalContext();
    deleteBypassRoutes(removal, installed);
    restoreHostOnly(removal, *device, gw);
    return fail(err);
  };
  for (const auto& bypassIp : *bypass) {
    if (auto st = routes.addBypassRoute(ctx, bypassIp, *physical, s.routeMetric); !st)
      return undo(st.error().wrap("install bypass route " + bypassIp.toString()));
    installed.push_back(bypassIp);
  }
  // The split defaults come after the bypass routes; the other way round, the tunnel's own packets
  // to the gateway would for a while be routed into the tunnel.
  if (auto st = installSplitDefaults(ctx, gw, *wgIf); !st) return undo(st.error());

  active_ = true;
  gatewayKey_ = gw.key;
  gatewayMeshIp_ = gw.meshIp;
  bypass_ = installed;
  wgIf_ = *wgIf;
  device_ = device;
  controlUrl_ = controlUrl;
  ownMeshIp_ = *own;
  watchStart_ = lastProbeOk_ = clock().now();
  replaced_ = device->onReplaced(
      "exit client", [this](const Context& c, DeviceHandle& d) { return reapplyAfterReplace(c, d); });
  // The first round starts with a sleep and then takes mu_, so the new task does not read the
  // state before this call has finished with it.
  watchdog_ = Task::start(lifetime_, [this](const Context& c) { watch(c); }, "exit-client");
  CV_LOG("[exit-client] ENABLED \u2014 gateway {} via {}; bypass {} via {}; WG iface {}", keyPrefix(gw.key),
         gw.meshIp.toString(), ipList(installed), physical->address.toString(), wgIf->index);
  return ok();
}

// The lower half, then the upper; a failed upper takes the lower away again. Errors carry
// the step ("install split-default 0/1: ...").
Status ExitClientState::installSplitDefaults(const Context& ctx, const Gateway& gw,
                                             const platform::InterfaceRef& wgIf) {
  auto& routes = deps_.routes;
  int metric = deps_.settings.routeMetric;
  // Two /1 routes together cover all of IPv4 and win over a /0 default by their longer prefix, so
  // the physical default route can stay in place.
  auto lower = platform::lowerSplitDefault();
  if (auto st = routes.addSplitDefault(ctx, lower, gw.meshIp, wgIf, metric); !st)
    return failWrap("install split-default 0/1", st.error());
  if (auto st = routes.addSplitDefault(ctx, platform::upperSplitDefault(), gw.meshIp, wgIf, metric); !st) {
    // Uses a removal context, because the upper half may have failed just because ctx ended.
    routes.deleteSplitDefault(removalContext(), lower, wgIf);
    return failWrap("install split-default 128/1", st.error());
  }
  return ok();
}

void ExitClientState::deleteBypassRoutes(const Context& ctx, const std::vector<Ipv4>& ips) {
  for (const auto& ip : ips) deps_.routes.deleteBypassRoute(ctx, ip);
}

void ExitClientState::restoreHostOnly(const Context& ctx, DeviceHandle& device, const Gateway& gw) {
  // Best effort: without a device there is no peer to restore.
  (void)device.ipcSet(ctx, exitHostOnlyText(gw.key, gw.meshIp, deps_.settings.keepaliveSec));
}

ExitClientState::Retired ExitClientState::takeDownLocked() {
  Retired retired{std::move(watchdog_), std::move(replaced_)};
  // Cancelled while mu_ is held: a watchdog waiting for the lock finds its context done once it
  // gets in, and leaves the state alone. Waiting for its end is left to finish.
  if (retired.watchdog.running()) retired.watchdog.cancel();
  Context removal = removalContext();
  // Without a recorded interface the halves are removed from the mesh interface by name.
  platform::InterfaceRef wgIf = wgIf_.value_or(platform::InterfaceRef{deps_.settings.meshInterfaceName, 0});
  // Reverse order of the installation: the bypass routes are needed as long as a split default
  // still stands. This also runs when no exit is active, so a plain disable clears leftover
  // halves.
  deps_.routes.deleteSplitDefault(removal, platform::upperSplitDefault(), wgIf);
  deps_.routes.deleteSplitDefault(removal, platform::lowerSplitDefault(), wgIf);
  deleteBypassRoutes(removal, bypass_);
  if (active_) CV_LOG("[exit-client] DISABLED \u2014 routes removed");
  active_ = false;
  bypass_.clear();
  wgIf_.reset();
  device_.reset();
  controlUrl_.clear();
  return retired;
}

// The handle is taken by value because callers pass device_, which takeDownLocked resets; the copy
// keeps the device alive for the restore.
ExitClientState::Retired ExitClientState::disableLocked(std::shared_ptr<DeviceHandle> restoreOn) {
  Retired retired = takeDownLocked();
  if (restoreOn && gatewayKey_ && gatewayMeshIp_) {
    restoreHostOnly(removalContext(), *restoreOn, Gateway{*gatewayKey_, *gatewayMeshIp_});
    // With the mesh IP gone, a second disable does not send the peer text again.
    gatewayMeshIp_.reset();
  }
  return retired;
}

// Removals and the peer's restore run on a context of their own: they happen even when the
// caller has given up.
void ExitClientState::disable(const Context&, service::Mesh* mesh) {
  auto device = mesh ? mesh->device() : nullptr;
  Retired retired;
  {
    std::lock_guard lock(mu_);
    retired = disableLocked(device);
  }
  retired.finish();
}

void ExitClientState::cleanupStaleRoutes(const Context& ctx) {
  deps_.routes.removeStaleRoutes(ctx, deps_.settings.meshInterfaceName);
}

bool ExitClientState::isActive() {
  std::lock_guard lock(mu_);
  return active_;
}

std::vector<Cidr> ExitClientState::heldFor(const WgKey& key) {
  std::lock_guard lock(mu_);
  // While active_ is true both gateway fields are set: enableLocked stores them together with it,
  // and disableLocked forgets the mesh IP after active_ has been cleared.
  if (!active_ || gatewayKey_ != key) return {};
  return exitAllTrafficPrefixes(*gatewayMeshIp_);
}

// Each round copies what it needs under the lock, then asks the device and the probe without it,
// so a slow probe does not hold up other callers. After each wait the context is checked again
// under the lock, since a disable may have come in between.
void ExitClientState::watch(const Context& ctx) {
  const auto& s = deps_.settings;
  while (sleepFor(ctx, s.watchdogInterval, clock())) {
    std::optional<WgKey> key;
    std::shared_ptr<DeviceHandle> device;
    TimePoint start;
    {
      std::lock_guard lock(mu_);
      if (ctx.done() || !gatewayKey_) return;
      key = gatewayKey_;
      device = device_;
      start = watchStart_;
    }
    auto now = clock().now();
    Duration age = device ? peerHandshakeAge(ctx, *device, *key, now) : kHandshakeUnknown;
    // A negative age counts as no handshake yet. One that did happen passes here however old it
    // is; a gateway that goes silent later is caught by the probe below.
    if (age < Duration::zero() && now - start > s.handshakeLimit) {
      autoDisable(ctx, "no handshake in " + goDuration(s.handshakeLimit));
      return;
    }
    bool reached = probe_(ctx);
    // Read again because the probe itself may have taken seconds.
    now = clock().now();
    bool cutOff = false;
    {
      std::lock_guard lock(mu_);
      if (ctx.done()) return;
      if (reached) lastProbeOk_ = now;
      else cutOff = now - lastProbeOk_ > s.connectivityLimit;
    }
    if (cutOff) {
      autoDisable(ctx, "no connectivity through exit gateway for " + goDuration(s.connectivityLimit));
      return;
    }
    reconcileBypass(ctx);
  }
}

void ExitClientState::autoDisable(const Context& watchdogCtx, const std::string& reason) {
  Retired retired;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock, where takeDownLocked also cancels; otherwise a retired watchdog
    // could tear down the exit that followed it.
    if (watchdogCtx.done()) return;  // a disable or another gateway came first
    CV_LOG("[exit-client] watchdog: {} \u2014 auto-disabling", reason);
    retired = disableLocked(device_);
  }
  retired.finish();
}

// The names are looked up outside the lock, so the sync loop (which asks heldFor) does not
// wait for a slow resolver; the routes are added under it, while this watchdog is current.
void ExitClientState::reconcileBypass(const Context& watchdogCtx) {
  std::optional<WgKey> key;
  std::shared_ptr<DeviceHandle> device;
  std::string controlUrl;
  {
    std::lock_guard lock(mu_);
    if (watchdogCtx.done() || !active_ || !device_) return;
    key = gatewayKey_;
    device = device_;
    controlUrl = controlUrl_;
  }
  auto ips = resolveBypassIps(watchdogCtx, bypassHosts(controlUrl), deps_.resolve, *device, *key);
  // A failed lookup round changes nothing; the next watchdog round tries again.
  if (!ips) return;
  auto physical = deps_.routes.physicalDefaultGateway(watchdogCtx);
  if (!physical) return;
  std::lock_guard lock(mu_);
  if (watchdogCtx.done() || !active_) return;
  // Addresses are only added: one that DNS no longer returns keeps its route until the exit is
  // turned off. An address whose route could not be added is not recorded, so the next round tries
  // it again.
  for (const auto& ip : *ips) {
    if (std::ranges::find(bypass_, ip) != bypass_.end()) continue;
    if (!deps_.routes.addBypassRoute(watchdogCtx, ip, *physical, deps_.settings.routeMetric)) continue;
    bypass_.push_back(ip);
    CV_LOG("[exit-client] reconcile: added bypass {}", ip.toString());
  }
}

// A rebuilt device has no 0.0.0.0/0 on the gateway peer, and the split routes went with the
// old interface. Put both back, or turn the exit off: traffic must never leave without the
// gateway while the exit looks enabled. The watchdog's clocks start again, so the new device
// has the full time for its first handshake.
Status ExitClientState::reapplyAfterReplace(const Context& ctx, DeviceHandle& device) {
  Retired retired;
  Status result = ok();
  {
    std::lock_guard lock(mu_);
    // Without an active exit the new device needs nothing from here, and that is a success.
    if (!active_) return ok();
    Gateway gw{*gatewayKey_, *gatewayMeshIp_};
    if (wgIf_) {  // in case the old halves outlived their interface
      Context removal = removalContext();
      deps_.routes.deleteSplitDefault(removal, platform::upperSplitDefault(), *wgIf_);
      deps_.routes.deleteSplitDefault(removal, platform::lowerSplitDefault(), *wgIf_);
    }
    // The rebuilt interface may have another index, so it is looked up by the device's own mesh
    // address. The bypass routes are left alone, as they run through the physical gateway.
    auto wgIf = deps_.routes.interfaceWithAddress(ctx, ownMeshIp_);
    if (!wgIf) result = failWrap("find WG interface", wgIf.error());
    if (result) {
      if (auto st = device.ipcSet(ctx, exitAllTrafficText(gw.key, gw.meshIp, deps_.settings.keepaliveSec)); !st)
        result = failWrap("update allowed_ips", st.error());
    }
    // Each step runs only while result is still ok, which also guarantees that wgIf holds a value
    // here.
    if (result) result = installSplitDefaults(ctx, gw, *wgIf);
    if (result) {
      wgIf_ = *wgIf;
      watchStart_ = lastProbeOk_ = clock().now();
      CV_LOG("[exit-client] device replaced: exit through {} via {} restored; WG iface {}", keyPrefix(gw.key),
             gw.meshIp.toString(), wgIf->index);
    } else {
      CV_LOG("[exit-client] device replaced: could not restore the exit through {}: {} \u2014 disabling",
             keyPrefix(gw.key), result.error());
      // Turning the exit off also removes the bypass routes and cancels the watchdog; the caller
      // still gets the error of the step that failed.
      retired = disableLocked(device_);
    }
  }
  retired.finish();
  return result;
}

}  // namespace cv::mesh
