/*
 * Moves each peer between relayed, probing and direct by comparing the registration's list with
 * the device's configuration. The first list goes through applyPeers, which only starts probes;
 * later ones go through syncPeers, which also promotes, downgrades and removes. The state kept per
 * hex key in probes_ says what was last sent, and the handshake age read back from the device
 * decides the next step. The public methods and the device-replaced hook take mu_, and the private
 * helpers they call expect it to be held already.
 */
#include "service/mesh/peer_paths.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "service/mesh/peer_texts.hpp"
#include "service/mesh/wg_config.hpp"

namespace cv::mesh {
namespace {

// A failed read becomes an empty optional rather than an error. A probing peer then simply stays
// as it is, while a direct one counts as stale and is downgraded.
std::optional<platform::UapiState> readConfig(const Context& ctx, DeviceHandle& dev) {
  auto text = dev.ipcGet(ctx);
  if (!text) return std::nullopt;
  return platform::parseUapiGet(*text);
}

// The result points into config, so it must not outlive it. Null covers both an unreadable
// configuration and a peer that is not listed.
const platform::UapiPeer* findPeer(const std::optional<platform::UapiState>& config, const WgKey& key) {
  if (!config) return nullptr;
  auto it = std::ranges::find(config->peers, key.hex(), &platform::UapiPeer::publicKeyHex);
  return it == config->peers.end() ? nullptr : &*it;
}

// With a last handshake at second 1000 and now at 1042 the age is 42 s. The two special results
// are negative, so freshWithin rejects them without a separate check.
Duration handshakeAge(const std::optional<platform::UapiState>& config, const WgKey& key, TimePoint now) {
  const auto* peer = findPeer(config, key);
  if (!peer) return kHandshakeUnknown;
  if (peer->lastHandshakeSec == 0) return kHandshakeNever;
  return now - TimePoint(std::chrono::seconds(peer->lastHandshakeSec));
}

// The lower bound matters as much as the limit: it turns away the negative special values, and
// also a handshake that lies in the future because the clock was set back.
bool freshWithin(Duration age, Duration limit) { return age >= Duration::zero() && age <= limit; }

// For log lines only: 201 s reads "3m21s", and the special negative ages round to "0s".
std::string wholeSeconds(Duration age) { return goDuration(std::chrono::round<std::chrono::seconds>(age)); }

const char* pathKind(const MeshPeer& peer) { return peer.isLan ? "LAN" : "WAN"; }

std::string meshIpText(const MeshPeer& peer) { return peer.meshIp ? peer.meshIp->toString() : ""; }

}  // namespace

Duration peerHandshakeAge(const Context& ctx, DeviceHandle& device, const WgKey& key, TimePoint now) {
  return handshakeAge(readConfig(ctx, device), key, now);
}

// routes_ is built from deps_, not from the parameter, which has been moved from by then. This
// relies on deps_ being declared before routes_ in the class.
DirectPeerPaths::DirectPeerPaths(PeerPathDeps deps)
    : deps_(std::move(deps)), routes_(deps_.net, deps_.interfaceName, deps_.lanAddress) {}

std::vector<Cidr> DirectPeerPaths::exitHeld(const WgKey& key) {
  return deps_.exit ? deps_.exit->heldFor(key) : std::vector<Cidr>{};
}

// Called on every round, so the handle's address is remembered and the hook is registered only
// once per handle.
void DirectPeerPaths::subscribe(DeviceHandle& dev) {
  if (subscribedTo_ == &dev) return;
  subscribedTo_ = &dev;
  // The hook captures this and locks mu_ through reapply. The caller of subscribe already holds
  // that mutex, so the hook must run later, not from inside onReplaced.
  replaced_ = dev.onReplaced("peer paths", [this](const Context& ctx, DeviceHandle& d) {
    reapply(ctx, d);
    return ok();
  });
}

// Probes every usable peer without looking at earlier probes and removes nothing. A peer skipped
// for its key or missing endpoint does not stop the rest.
void DirectPeerPaths::applyPeers(const Context& ctx, DeviceHandle& dev, const std::vector<MeshPeer>& peers) {
  std::lock_guard lock(mu_);
  if (!dev.hasDevice()) return;
  subscribe(dev);
  lastPeers_ = peers;
  routes_.reconcileAdvertisedRoutes(ctx, peers);
  for (const auto& peer : peers) {
    if (!peer.key) {
      CV_LOG("[mesh] invalid key for peer {}", peer.deviceName);
      continue;
    }
    if (!peer.endpoint) {
      CV_LOG("[mesh] peer {} → {} (relay only, no direct endpoint)", padRight(peer.deviceName, 20), meshIpText(peer));
      continue;
    }
    startProbe(ctx, dev, *peer.key, peer);
  }
}

void DirectPeerPaths::startProbe(const Context& ctx, DeviceHandle& dev, const WgKey& key, const MeshPeer& peer) {
  // Resolved anew at every probe start, so a host name's changed address is picked up then, not
  // while a probe is running.
  auto resolved = Endpoint::parse(resolveEndpoint(ctx, peer.endpoint->text(), deps_.resolve));
  if (!resolved) return;  // no address for the host: no probe this time
  // Takes the endpoint as registered, not the resolved one, so an endpoint given as a host name
  // gets no host route.
  if (peer.isLan) routes_.ensureLanRoute(ctx, *peer.endpoint);
  if (auto st = dev.ipcSet(ctx, probePeerText(key, deps_.settings.keepaliveSec, *resolved)); !st) {
    CV_LOG("[mesh] {} probe {}: {}", pathKind(peer), peer.deviceName, st.error());
    return;
  }
  // Recorded only once the device accepted the text; a new peer that was refused has no entry and
  // is tried again by the next syncPeers. The unresolved endpoint is stored because syncProbePeer
  // compares it with the registration's text.
  probes_.insert_or_assign(key.hex(), ProbeState{Probe{peer.endpoint->text(), false}, peer});
  CV_LOG("[mesh] peer {} → {} ({} probe: {})", padRight(peer.deviceName, 20), meshIpText(peer), pathKind(peer),
         peer.endpoint->text());
}

void DirectPeerPaths::dropPeer(const Context& ctx, DeviceHandle& dev, const WgKey& key) {
  // Configuration errors are left for the next round, which reconciles everything again.
  auto held = exitHeld(key);
  // With prefixes held by the exit client the peer stays, and its allowed IPs shrink to exactly
  // those prefixes.
  if (held.empty()) (void)dev.ipcSet(ctx, removePeerText(key));
  else (void)dev.ipcSet(ctx, peerAllowedIpsText(key, allowedIpLines(held), deps_.settings.keepaliveSec));
}

// Works in three passes: listed peers are updated, probes of peers that left the list are dropped,
// and finally the device is searched for peers nobody claims.
void DirectPeerPaths::syncPeers(const Context& ctx, DeviceHandle& dev, const std::vector<MeshPeer>& peers,
                                const std::optional<MeshRelay>& relay) {
  std::lock_guard lock(mu_);
  if (!dev.hasDevice()) return;
  subscribe(dev);
  lastPeers_ = peers;
  routes_.reconcileAdvertisedRoutes(ctx, peers);

  // One snapshot serves the whole first pass. Peers probed during this round are missing from it,
  // which is why the last pass reads the configuration again.
  auto config = readConfig(ctx, dev);
  std::map<std::string, WgKey> current;
  for (const auto& peer : peers) {
    if (!peer.key) continue;
    // Relay-only peers are entered too, so the later passes treat them as registered.
    current.insert_or_assign(peer.key->hex(), *peer.key);
    if (!peer.endpoint) {
      dropPeer(ctx, dev, *peer.key);
      probes_.erase(peer.key->hex());
      continue;
    }
    syncProbePeer(ctx, dev, *peer.key, peer, config);
  }
  for (auto it = probes_.begin(); it != probes_.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    dropPeer(ctx, dev, *WgKey::fromHex(it->first));
    it = probes_.erase(it);
  }
  removeUnregistered(ctx, dev, current, relay);
}

// The order of the checks matters: first whether there is a probe and the device still has the
// peer, then a changed endpoint, and only then promotion or downgrade by handshake age.
void DirectPeerPaths::syncProbePeer(const Context& ctx, DeviceHandle& dev, const WgKey& key, const MeshPeer& peer,
                                    const std::optional<platform::UapiState>& config) {
  auto it = probes_.find(key.hex());
  if (it == probes_.end()) {
    startProbe(ctx, dev, key, peer);
    return;
  }
  // A peer the device no longer has (a rebuilt device, a probe it refused) is probed anew;
  // sending it only allowed IPs would make a peer without an endpoint.
  if (config && !findPeer(config, key)) {
    probes_.erase(it);
    startProbe(ctx, dev, key, peer);
    return;
  }
  auto& state = it->second;
  const auto& s = deps_.settings;
  auto age = handshakeAge(config, key, deps_.clock.now());
  bool endpointChanged = state.probe.endpoint != peer.endpoint->text();
  if (endpointChanged && state.probe.direct && freshWithin(age, s.promoteWithin)) {
    // A working direct path is not disturbed when the peer roams.
    state.probe.endpoint = peer.endpoint->text();
    state.peer = peer;
    return;
  }
  // The drop comes first, so a formerly direct peer loses its allowed IPs and its traffic does not
  // follow an endpoint that is not yet proven.
  if (endpointChanged) {
    dropPeer(ctx, dev, key);
    probes_.erase(it);
    startProbe(ctx, dev, key, peer);
    return;
  }
  state.peer = peer;
  if (state.probe.direct) {
    // The limit is wider than the one for promotion, so a peer does not flip back and forth: with
    // the defaults, at 180 s a direct peer stays direct but a probing one is not promoted.
    if (freshWithin(age, s.stayDirectWithin)) return;
    CV_LOG("[mesh] peer {} {} handshake stale ({}), downgrading to relay", peer.deviceName, pathKind(peer),
           wholeSeconds(age));
    // The peer keeps its endpoint and keepalive, so it is probed again.
    auto text = peerAllowedIpsText(key, allowedIpLines(exitHeld(key)), s.keepaliveSec);
    // The flag changes only if the device took the text; otherwise the next round tries the
    // downgrade again.
    if (dev.ipcSet(ctx, text)) state.probe.direct = false;
    return;
  }
  if (!freshWithin(age, s.promoteWithin)) return;  // the probe goes on
  // Needs a mesh IP, which must therefore be present on every peer that has an endpoint.
  std::string lines = buildAllowedIPs(*peer.meshIp, peer.advertisedSubnets);
  std::vector<Cidr> extra;
  for (const auto& held : exitHeld(key)) {
    bool present = held.toString() == peer.meshIp->toString() + "/32" ||
                   std::ranges::any_of(peer.advertisedSubnets, [&](const Cidr& c) { return c.toString() == held.toString(); });
    if (!present) extra.push_back(held);
  }
  if (!dev.ipcSet(ctx, peerAllowedIpsText(key, lines + allowedIpLines(extra), s.keepaliveSec))) return;
  state.probe.direct = true;
  CV_LOG("[mesh] peer {} → {} ({} DIRECT: {}, handshake {} ago)", padRight(peer.deviceName, 20), meshIpText(peer),
         pathKind(peer), peer.endpoint->text(), wholeSeconds(age));
}

void DirectPeerPaths::removeUnregistered(const Context& ctx, DeviceHandle& dev,
                                         const std::map<std::string, WgKey>& current,
                                         const std::optional<MeshRelay>& relay) {
  auto config = readConfig(ctx, dev);
  if (!config) return;
  std::optional<WgKey> relayKey = relay ? WgKey::fromBase64(relay->pubKey) : std::nullopt;
  for (const auto& p : config->peers) {
    auto key = WgKey::fromHex(p.publicKeyHex);
    // Without a relay, or with a relay key that does not parse, relayKey is empty and matches no
    // peer, since key is known to be set here.
    if (!key || current.contains(key->hex()) || key == relayKey) continue;
    if (!exitHeld(*key).empty()) continue;  // the exit client's gateway: its own watchdog decides
    CV_LOG("[mesh] removing deregistered peer {}", key->base64());
    (void)dev.ipcSet(ctx, removePeerText(*key));
  }
}

// A new device has no peers: every probe starts again (on the probing side, since the new
// device holds no allowed IPs), LAN host routes come back with them, and advertised routes
// that went with the old interface are added again.
void DirectPeerPaths::reapply(const Context& ctx, DeviceHandle& dev) {
  std::lock_guard lock(mu_);
  if (!dev.hasDevice()) return;
  routes_.reconcileAdvertisedRoutes(ctx, lastPeers_);
  // Copied out first, because startProbe assigns into probes_ and would otherwise be given a
  // reference to the very entry it overwrites.
  std::vector<std::pair<WgKey, MeshPeer>> again;
  for (auto& [hex, state] : probes_) {
    state.probe.direct = false;
    again.emplace_back(*WgKey::fromHex(hex), state.peer);
  }
  for (const auto& [key, peer] : again) startProbe(ctx, dev, key, peer);
}

std::vector<Ipv4> DirectPeerPaths::takeLanRoutes() {
  std::lock_guard lock(mu_);
  return routes_.takeLanRoutes();
}

void DirectPeerPaths::removeRoutes(const Context& ctx) {
  std::lock_guard lock(mu_);
  routes_.removeLanRoutes(ctx);
  routes_.removeAdvertisedRoutes(ctx);
}

// Returns a copy, so the caller can read it without holding the lock.
std::map<std::string, DirectPeerPaths::Probe> DirectPeerPaths::probes() {
  std::lock_guard lock(mu_);
  std::map<std::string, Probe> out;
  for (const auto& [hex, state] : probes_) out.emplace(hex, state.probe);
  return out;
}

}  // namespace cv::mesh
