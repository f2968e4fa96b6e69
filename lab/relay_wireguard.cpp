/*
 * Brings up the relay's WireGuard interface and keeps its peers and the kernel's routes in step.
 * start builds everything through setUp and undoes it with stop when a step fails. Afterwards
 * addPeer and removePeer each write configuration text through apply and, once that succeeds, let
 * routeSubnets adjust the routes. The device and the route tables have a mutex each, and the two
 * are not held together.
 */
#include "lab/relay_wireguard.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "net/crypto.hpp"

namespace cv::lab {

Result<std::string> wireGuardKeyHex(const std::string& base64Key) {
  auto raw = base64Decode(base64Key);
  if (!raw || raw->size() != 32) return fail("not a 32-byte Base64 WireGuard key");
  return hexEncode(*raw);
}

Result<std::unique_ptr<RelayWireGuard>> RelayWireGuard::start(const Context& ctx, RelayPlatform platform,
                                                              RelayWireGuardOptions opts) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<RelayWireGuard> relay(new RelayWireGuard(platform, std::move(opts)));
  if (auto st = relay->setUp(ctx); !st) {
    relay->stop();
    return failWrap("relay wireguard", st.error());
  }
  return relay;
}

// The address and key are worked out before the interface exists, so bad options fail with nothing
// to undo.
Status RelayWireGuard::setUp(const Context& ctx) {
  auto address = Cidr::parse(opts_.address);
  if (!address) return failWrap("address", address.error());
  std::string privateKey = opts_.privateKey.empty() ? net::x25519GeneratePrivate() : opts_.privateKey;
  auto publicKey = net::x25519Public(privateKey);
  if (!publicKey) return failWrap("key", publicKey.error());
  publicKey_ = base64Encode(*publicKey);

  if (auto st = platform_.wireGuard.ensureEngine(ctx, ""); !st) return fail(st.error());
  auto device = platform_.wireGuard.createTun(ctx, opts_.interfaceName, opts_.mtu);
  if (!device) return fail(device.error());
  {
    // Stored as soon as it exists: apply needs it in the next step, and stop can close it only
    // from here if a later step fails.
    std::lock_guard lock(mu_);
    device_ = std::move(*device);
  }
  auto init = "private_key=" + hexEncode(privateKey) + "\nlisten_port=" + std::to_string(opts_.listenPort) + "\n";
  if (auto st = apply(ctx, init); !st) return failWrap("configure", st.error());
  if (auto st = platform_.adapter.addAddress(ctx, opts_.interfaceName, address->address, address->bits); !st)
    return fail(st.error());
  {
    std::lock_guard lock(mu_);
    if (auto st = device_->up(ctx); !st) return fail(st.error());
  }
  if (auto st = platform_.forwarding.enableForwarding(ctx, opts_.interfaceName); !st)
    return failWrap("forwarding", st.error());
  if (opts_.alternatePort > 0) {
    if (auto st = platform_.forwarding.redirectUdpPort(ctx, opts_.redirectName, opts_.alternatePort, opts_.listenPort);
        !st)
      return failWrap("alternate port", st.error());
  }
  CV_LOG("[relay] WireGuard {} on UDP {}{} as {}", opts_.interfaceName, opts_.listenPort,
         opts_.alternatePort > 0 ? " and " + std::to_string(opts_.alternatePort) : std::string(), opts_.address);
  return ok();
}

// The lock is held through ipcSet so that stop cannot take the device away in the middle of a
// write. After stop, every call fails here.
Status RelayWireGuard::apply(const Context& ctx, const std::string& text) {
  std::lock_guard lock(mu_);
  if (!device_) return fail("relay wireguard stopped");
  return device_->ipcSet(ctx, text);
}

Status RelayWireGuard::addPeer(const Context& ctx, const std::string& wgPubKey, Ipv4 meshIp,
                               const std::vector<std::string>& subnets) {
  auto hex = wireGuardKeyHex(wgPubKey);
  if (!hex) return fail(hex.error());
  std::string text = "public_key=" + *hex + "\nreplace_allowed_ips=true\nallowed_ip=" + meshIp.toString() + "/32\n";
  std::vector<Cidr> routed;
  for (const auto& subnet : subnets) {
    auto prefix = Cidr::parse(subnet);
    // A zero-length prefix would make this peer the target for every address no other peer claims,
    // and pull the relay's own default traffic into the device.
    if (!prefix || prefix->bits == 0) continue;
    text += "allowed_ip=" + prefix->toString() + "\n";
    routed.push_back(*prefix);
  }
  if (auto st = apply(ctx, text); !st) return st;
  routeSubnets(ctx, wgPubKey, std::move(routed));
  return ok();
}

Status RelayWireGuard::removePeer(const Context& ctx, const std::string& wgPubKey) {
  auto hex = wireGuardKeyHex(wgPubKey);
  if (!hex) return fail(hex.error());
  if (auto st = apply(ctx, "public_key=" + *hex + "\nremove=true\n"); !st) return st;
  routeSubnets(ctx, wgPubKey, {});
  return ok();
}

void RelayWireGuard::routeSubnets(const Context& ctx, const std::string& wgPubKey, std::vector<Cidr> subnets) {
  std::lock_guard lock(routesMu_);
  if (subnets.empty()) subnetsByKey_.erase(wgPubKey);
  else subnetsByKey_[wgPubKey] = std::move(subnets);
  std::map<std::string, Cidr> wanted;
  for (const auto& [key, list] : subnetsByKey_)
    for (const auto& prefix : list) wanted.emplace(prefix.toString(), prefix);
  for (auto it = routed_.begin(); it != routed_.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    if (auto prefix = Cidr::parse(*it)) (void)platform_.adapter.deleteRoute(ctx, opts_.interfaceName, *prefix);
    it = routed_.erase(it);
  }
  for (const auto& [text, prefix] : wanted) {
    if (routed_.contains(text)) continue;
    if (auto added = platform_.adapter.addRoute(ctx, opts_.interfaceName, prefix); !added) {
      CV_LOG("[relay] route {} into {}: {}", text, opts_.interfaceName, added.error());
      // Left out of routed_, so the next call for any peer tries this route again.
      continue;
    }
    routed_.insert(text);
  }
}

// Moving the device out under the lock lets one caller do the teardown while later ones find null
// and return, and close then runs without the lock. The redirect is removed under a fresh
// five-second context, so it does not depend on the one given to start.
void RelayWireGuard::stop() {
  std::unique_ptr<platform::WireGuardDevice> device;
  {
    std::lock_guard lock(mu_);
    device = std::move(device_);
  }
  if (!device) return;
  if (opts_.alternatePort > 0)
    platform_.forwarding.removeUdpRedirect(Context::background().withTimeout(std::chrono::seconds(5)), opts_.redirectName);
  device->close();
}

}  // namespace cv::lab
