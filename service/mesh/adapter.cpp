/*
 * Brings a WireGuard TUN interface up, gives it the mesh address, judges its health and replaces
 * it when it breaks. A fresh device is keyed and started before it goes into the shared handle,
 * and later reads go through that handle. Callers run setupInterface before assignIp; rebuild
 * repeats both after tearing the old device down. Failures carry one of the sentinels, so callers
 * can tell the stages apart without parsing text.
 */
#include "service/mesh/adapter.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/wireguard_uapi.hpp"
#include "service/mesh/wg_config.hpp"

namespace cv::mesh {

// The function-local static gives one instance per process, which matching by identity depends on;
// the same holds for the three below.
const Error& errCreateTun() {
  static const Error e = Error::sentinel("wintun: CreateTUN failed");
  return e;
}
const Error& errUapiConfigure() {
  static const Error e = Error::sentinel("wireguard UAPI configure failed");
  return e;
}
const Error& errDeviceUp() {
  static const Error e = Error::sentinel("wireguard device.Up() failed");
  return e;
}
const Error& errAssignIp() {
  static const Error e = Error::sentinel("assign mesh IP to interface failed");
  return e;
}

namespace {
// "%w: %v": the sentinel's text and the cause, matching the sentinel by identity.
Error sentinelWith(const Error& sentinel, const Error& cause) {
  return Error::withCause(sentinel.message() + ": " + cause.message(), sentinel);
}
}  // namespace

// device_ is built from settings_, so settings_ has to stay declared before it in the class.
MeshAdapter::MeshAdapter(platform::WireGuardFactory& wireguard, platform::AdapterConfig& net, Clock& clock,
                         std::string privateKey, AdapterSettings settings)
    : wireguard_(wireguard), net_(net), clock_(clock), privateKey_(std::move(privateKey)),
      settings_(std::move(settings)), device_(std::make_shared<DeviceHandle>(settings_.interfaceName)) {}

MeshAdapter::~MeshAdapter() { close(); }

void MeshAdapter::sweepStaleAdapters(const Context& ctx) {
  auto out = net_.sweepStaleAdapters(ctx, settings_.staleNamePrefix);
  if (!out) {
    CV_LOG("[mesh] stale-adapter sweep failed (continuing): {}", out.error());
    return;
  }
  auto count = std::string(trimSpace(*out));
  if (count.empty() || count == "0") CV_LOG("[mesh] stale-adapter sweep: none found");
  else CV_LOG("[mesh] stale-adapter sweep: removed {} orphaned wintun adapter(s) from prior runs", count);
}

Status MeshAdapter::setupInterface(const Context& ctx) {
  if (hasDevice()) {
    CV_LOG("[mesh] setupInterface: closing leftover device before re-init");
    close();
  }
  std::unique_ptr<platform::WireGuardDevice> dev;
  // With 3 attempts and a 1 s delay, failures 1 and 2 each wait a second and failure 3 returns, so
  // no wait follows the last attempt. A context that ends during the wait is reported as the cause
  // instead of the create error.
  for (int attempt = 1;; attempt++) {
    auto created = wireguard_.createTun(ctx, settings_.interfaceName, settings_.mtu);
    if (created) {
      dev = std::move(*created);
      break;
    }
    if (attempt >= settings_.createAttempts || ctx.done()) return fail(sentinelWith(errCreateTun(), created.error()));
    CV_LOG("[mesh] CreateTUN failed (attempt {}/{}): {} — retrying", attempt, settings_.createAttempts,
           created.error());
    if (!sleepFor(ctx, settings_.createRetryDelay, clock_)) return fail(sentinelWith(errCreateTun(), ctx.err()));
  }
  // Until install, this function alone holds the device, so both failure paths below must close it
  // themselves.
  if (auto st = dev->ipcSet(ctx, deviceInitText(privateKey_)); !st) {
    dev->close();
    return fail(sentinelWith(errUapiConfigure(), st.error()));
  }
  if (auto st = dev->up(ctx); !st) {
    dev->close();
    return fail(sentinelWith(errDeviceUp(), st.error()));
  }
  // Installed only once configured and up, so users of the handle never reach a half-prepared
  // device.
  device_->install(std::move(dev));
  devUpAt_ = clock_.now();
  listenPort_ = 0;
  // A failed read is not an error here: setup still succeeds and the port stays 0, meaning
  // unknown.
  if (auto text = device_->ipcGet(ctx)) {
    listenPort_ = platform::parseUapiGet(*text).listenPort;
    if (listenPort_ > 0) CV_LOG("[mesh] WireGuard listen port: {}", listenPort_);
  }
  return ok();
}

Status MeshAdapter::assignIp(const Context& ctx, Ipv4 meshIp) {
  const auto& name = settings_.interfaceName;
  // The result is ignored, as there may be no address to remove yet.
  net_.deleteAddress(ctx, name, meshIp, settings_.prefixBits);
  if (auto st = net_.addAddress(ctx, name, meshIp, settings_.prefixBits); !st)
    return fail(Error::withCause(errAssignIp().message() + ": add address — " + st.error().message(), errAssignIp()));
  // Also best effort: its outcome does not affect the assignment.
  net_.allowEchoRequests(ctx, name, meshIp);
  if (!interfaceHasAddress(meshIp))
    return fail(Error::withCause(errAssignIp().message() + ": reported success but " + meshIp.toString() +
                                     " is not visible on " + name,
                                 errAssignIp()));
  return ok();
}

bool MeshAdapter::interfaceHasAddress(Ipv4 ip) {
  for (const auto& iface : net_.interfaces()) {
    if (iface.name != settings_.interfaceName) continue;
    // The first interface of that name decides.
    if (!iface.up) return false;
    auto want = ip.toString();
    return std::find(iface.ipv4.begin(), iface.ipv4.end(), want) != iface.ipv4.end();
  }
  return false;
}

bool MeshAdapter::deviceResponsive(const Context& ctx) {
  if (!hasDevice()) return false;
  auto text = device_->ipcGet(ctx);
  if (!text) {
    CV_LOG("[mesh] device IpcGet heartbeat failed: {}", text.error());
    return false;
  }
  if (text->empty()) {
    CV_LOG("[mesh] device IpcGet returned empty config — likely broken");
    return false;
  }
  return true;
}

StallInfo MeshAdapter::handshakeStallInfo(const Context& ctx, Duration threshold) {
  auto text = device_->ipcGet(ctx);
  if (!text) return {};
  auto state = platform::parseUapiGet(*text);
  if (state.peers.empty()) return {};
  int64_t newest = 0;
  // One recent handshake with a single peer is enough to count the device as alive.
  for (const auto& p : state.peers) newest = std::max(newest, p.lastHandshakeSec);
  TimePoint reference = devUpAt_;
  if (newest > 0) reference = std::max(reference, TimePoint(std::chrono::seconds(newest)));
  Duration age = clock_.now() - reference;
  // The comparison is strict: with a 300 s threshold an age of 300 s is fine and 301 s is stalled.
  return StallInfo{age > threshold, age};
}

// Neither puts lanRoutes back nor calls notifyReplaced; both are left to the caller. If setup
// fails, no device remains.
Status MeshAdapter::rebuild(const Context& ctx, Ipv4 meshIp, const std::vector<Ipv4>& lanRoutes) {
  CV_LOG("[mesh] rebuilding wintun adapter (meshIP={})", meshIp.toString());
  net_.deleteAddress(ctx, settings_.interfaceName, meshIp, settings_.prefixBits);
  for (const auto& ip : lanRoutes) net_.deleteHostRoute(ctx, ip);
  close();
  // Whatever stage of setup failed, the result matches errCreateTun; the inner sentinel survives
  // only in the message text.
  if (auto st = setupInterface(ctx); !st) return fail(sentinelWith(errCreateTun(), st.error()));
  if (auto st = assignIp(ctx, meshIp); !st) return fail(sentinelWith(errAssignIp(), st.error()));
  CV_LOG("[mesh] wintun adapter rebuilt, meshIP {} reassigned", meshIp.toString());
  return ok();
}

void MeshAdapter::close() {
  // Releasing first makes new calls fail with errNoDevice before the device shuts down, and makes
  // a repeated close do nothing.
  auto dev = device_->release();
  if (!dev) return;
  dev->close();
  listenPort_ = 0;
}

}  // namespace cv::mesh
