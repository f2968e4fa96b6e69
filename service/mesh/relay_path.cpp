/*
 * Keeps the relay peer reachable by moving its endpoint between UDP ports and a TCP tunnel.
 * addRelayPeer records the relay and device, picks the first endpoint and starts a delayed probe;
 * maybeFlipRelayPort then judges the handshake age and moves on when it is stale. Probes run as
 * background tasks and share relay_, dev_, wake_, tunnel_ and the list of runs under mu_, while
 * ports_ decides which port or mode comes next. Endpoint changes after the first go through
 * reEndpointRelayRaw, which wakes the sync loop. stop() cancels and joins the probes before the
 * tunnel is closed.
 */
#include "service/mesh/relay_path.hpp"

#include <condition_variable>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "service/mesh/peer_paths.hpp"
#include "service/mesh/endpoint_resolve.hpp"
#include "service/mesh/relay_peer_text.hpp"
#include "service/mesh/relay_port_state.hpp"

namespace cv::mesh {

std::optional<Duration> relayHandshakeAge(const Context& ctx, DeviceHandle& dev, const std::string& keyHex,
                                          Clock& clock) {
  auto key = WgKey::fromHex(keyHex);
  if (!key) return std::nullopt;
  Duration age = peerHandshakeAge(ctx, dev, *key, clock.now());
  // No age means that no handshake time is known, whether from a bad key, no handshake yet or a
  // failed reading. maybeFlipRelayPort does not count that as fresh.
  if (age == kHandshakeNever || age == kHandshakeUnknown) return std::nullopt;
  return std::max(age, Duration::zero());  // a handshake stamped ahead of our clock is fresh
}

// The flag is shared with the task's body, so other threads can see that a run has ended without
// joining its task.
struct RelayPeerPath::ProbeRun {
  Task task;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// The mesh range and the peers' advertised subnets (checked when the registration was
// read: never /0, the mesh range or loopback), in peer order, each once.
std::vector<Cidr> relayAllowedIps(const std::vector<MeshPeer>& peers) {
  std::vector<Cidr> out{kMeshRange};
  for (const auto& peer : peers) {
    for (const auto& subnet : peer.advertisedSubnets) {
      // Host bits are cleared before comparing, so two spellings of one network count as the same
      // entry. The list starts with the mesh range, which is therefore present even with no peers.
      Cidr network{subnet.network(), subnet.bits};
      bool seen = false;
      for (const auto& c : out) seen = seen || (c.address == network.address && c.bits == network.bits);
      if (!seen) out.push_back(network);
    }
  }
  return out;
}

}  // namespace

RelayPeerPath::RelayPeerPath(RelayPathDeps deps)
    : deps_(std::move(deps)),
      clock_(*deps_.clock),
      ports_(loadRelayPortState(deps_.statePath), clock_,
             [path = deps_.statePath](const RelayPortChoice& choice) {
               // A lost save only means the next start probes again.
               (void)saveRelayPortState(path, choice);
             },
             deps_.settings.ports) {}

// Probe tasks use this object, so they must be joined before its members go away.
RelayPeerPath::~RelayPeerPath() { stop(); }

void RelayPeerPath::setWakeSyncLoop(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// Returns a copy, so callers can probe or talk to the device without holding mu_.
std::optional<RelayPeerPath::Relay> RelayPeerPath::relay() {
  std::lock_guard lock(mu_);
  return relay_;
}

bool RelayPeerPath::probe(const Context& ctx, const std::string& relayIp) {
  return probeEphemeralUdp(ctx, *deps_.udp, *deps_.udpClock, relayIp, deps_.settings.echo);
}

std::string RelayPeerPath::tunnelHostText() {
  std::string domain = deps_.controlDomain ? deps_.controlDomain() : std::string();
  // A colon marks an IPv6 address, which needs brackets in a URL before the port can follow:
  // "fd00::5" becomes "[fd00::5]".
  return domain.find(':') != std::string::npos ? "[" + domain + "]" : domain;
}

std::string RelayPeerPath::tunnelUrl() {
  const auto& s = deps_.settings;
  return s.tunnelScheme + "://" + tunnelHostText() + ":" + std::to_string(s.tunnelPort) + s.tunnelPath;
}

void RelayPeerPath::addRelayPeer(const Context& ctx, DeviceHandle& dev, const MeshRelay& relay,
                                 const std::vector<MeshPeer>& peers) {
  auto key = WgKey::fromBase64(relay.pubKey);
  if (!key) {
    CV_LOG("[mesh] invalid relay public key: {}", relay.pubKey);
    return;
  }
  std::string resolved = deps_.resolveEndpoint ? deps_.resolveEndpoint(relay.endpoint) : relay.endpoint;
  // WireGuard takes an address, not a name (nor white space or a line break): anything
  // else is a lookup that did not work.
  if (!WgEndpoint::parse(resolved)) {
    CV_LOG("[mesh] relay: could not resolve {}", relay.endpoint);
    return;
  }
  Relay current{relay.pubKey, endpointHost(resolved).value_or("")};
  {
    std::lock_guard lock(mu_);
    relay_ = current;
    // The device is borrowed, not owned. Later endpoint changes use this pointer until stop()
    // clears it, so the device must live that long.
    dev_ = &dev;
  }
  // Comes before tcpMode() and current() are read, so that anything it changes already counts for
  // the first endpoint.
  if (!current.ip.empty()) ports_.fastStart(current.ip, [&](const std::string& ip) { return probe(ctx, ip); });

  std::string endpoint = resolved;
  bool viaTunnel = false;
  if (ports_.tcpMode()) {
    if (auto local = enterTcpMode(ctx)) {
      endpoint = *local;
      viaTunnel = true;
    } else {
      // The resolved endpoint stays in use with its own port, so a failed tunnel still leaves the
      // relay peer configured over UDP.
      CV_LOG("[relay-port] TCP mode requested but tunnel failed: {}", local.error());
    }
  } else if (auto moved = rewriteEndpointPort(resolved, ports_.current()); !moved.empty()) {
    endpoint = moved;
  }

  auto target = WgEndpoint::parse(endpoint);
  if (!target) {
    CV_LOG("[mesh] relay peer: {}", target.error());
  } else if (auto st = dev.ipcSet(ctx, relayPeerText(*key, relayAllowedIps(peers), deps_.settings.keepaliveSeconds, *target));
             !st) {
    CV_LOG("[mesh] relay peer: {}", st.error());
  } else if (viaTunnel) {
    CV_LOG("[mesh] relay peer added → {} (TCP tunnel to {}:{})", endpoint, tunnelHostText(), deps_.settings.tunnelPort);
  } else {
    CV_LOG("[mesh] relay peer added → {} (UDP/{})", endpoint, ports_.current());
  }
  // Started even if the device refused the peer. The relay is captured by value because relay_ may
  // be replaced while the run waits.
  if (!current.ip.empty()) startProbe([this, current](const Context& c) { runProbeOnce(c, current); });
}

void RelayPeerPath::startProbe(std::function<void(const Context&)> body) {
  std::lock_guard lock(mu_);
  // Finished runs are dropped here, so the list does not grow with each round that starts a probe.
  std::erase_if(probes_, [](const auto& run) { return run->done->load(); });
  // stop() cancels root_ before it takes mu_. A run added under this lock is therefore either
  // collected by stop() or not started at all.
  if (root_.done()) return;
  auto run = std::make_unique<ProbeRun>();
  run->task = Task::start(
      root_,
      [body = std::move(body), done = run->done](const Context& c) {
        body(c);
        // Set after the body returns, so a run seen as done has no more work on this object.
        done->store(true);
      },
      "[relay-port] probe");
  probes_.push_back(std::move(run));
}

bool RelayPeerPath::waitProbesIdle(Duration realTimeout) {
  // Measures real time, not clock_, so the wait ends even if the injected clock stands still. The
  // runs are checked before the deadline, so a zero timeout still gives one look.
  auto until = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    bool idle = true;
    {
      std::lock_guard lock(mu_);
      for (const auto& run : probes_) idle = idle && run->done->load();
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Sleeps with mu_ released, because a run may need the lock to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void RelayPeerPath::runProbeOnce(const Context& ctx, const Relay& relay) {
  if (!sleepFor(ctx, deps_.settings.probeDelay, clock_)) return;
  if (!probe(ctx, relay.ip)) {
    // A probe cut short by cancellation says nothing about the port, so it is not logged as a
    // failure.
    if (ctx.done()) return;
    CV_LOG("[relay-port] probe failed (UDP/{} unreachable) — staying on {}/{}", deps_.settings.echo.port,
           ports_.tcpMode() ? "TCP" : "UDP", ports_.current());
    return;
  }
  auto outcome = ports_.onSuccessfulProbe();
  // There are three outcomes: leave TCP for the given port, move to another UDP port, or, with
  // port 0, stay where we are.
  if (outcome.leftTcp) {
    leaveTcpMode();
    reEndpointRelay(ctx, relay.keyBase64, relay.ip, outcome.port);
    CV_LOG("[relay-port] probe OK — leaving TCP mode, back to UDP/{}", outcome.port);
  } else if (outcome.port != 0) {
    reEndpointRelay(ctx, relay.keyBase64, relay.ip, outcome.port);
    CV_LOG("[relay-port] probe OK — upgraded relay endpoint to UDP/{}", outcome.port);
  } else {
    CV_LOG("[relay-port] probe OK; already on preferred port {}", ports_.current());
  }
}

void RelayPeerPath::maybeFlipRelayPort(const Context& ctx, DeviceHandle& dev) {
  auto current = relay();
  if (!current || current->ip.empty()) return;
  auto key = WgKey::fromBase64(current->keyBase64);
  if (!key) return;
  auto age = relayHandshakeAge(ctx, dev, key->hex(), clock_);
  // Started before the age check, because a fresh handshake through the tunnel returns below and
  // would otherwise keep the relay on TCP with no further probes.
  if (ports_.tcpMode()) startProbe([this, r = *current](const Context& c) { probeAndMaybeLeaveTcp(c, r); });
  // The limit itself is stale: with a threshold of 200 s, an age of 199 s confirms the current
  // choice and 200 s asks for a flip. A missing age asks for one too.
  if (age && *age < deps_.settings.ports.staleThreshold) {
    ports_.confirmPersist();
    return;
  }
  auto flip = ports_.shouldFlip(age);
  if (flip.goTcp) {
    auto local = enterTcpMode(ctx);
    if (!local) {
      CV_LOG("[relay-port] TCP fallback failed to open tunnel: {}", local.error());
      return;
    }
    CV_LOG("[relay-port] UDP/{} stale too — upgrading to TCP tunnel via {}:{}", kAlternateRelayPort, tunnelHostText(),
           deps_.settings.tunnelPort);
    // The tunnel's local endpoint is already complete, so it skips the host and port formatting.
    reEndpointRelayRaw(ctx, current->keyBase64, *local);
  } else if (flip.newPort != 0) {
    CV_LOG("[relay-port] relay handshake stale — flipping to UDP/{}", flip.newPort);
    reEndpointRelay(ctx, current->keyBase64, current->ip, flip.newPort);
  }
}

void RelayPeerPath::probeAndMaybeLeaveTcp(const Context& ctx, const Relay& relay) {
  if (!probe(ctx, relay.ip)) return;
  auto outcome = ports_.onSuccessfulProbe();
  // Probes from successive rounds can overlap. One whose outcome carries port 0 has nothing to
  // move, so it leaves the tunnel and the endpoint alone.
  if (outcome.port == 0) return;
  leaveTcpMode();
  reEndpointRelay(ctx, relay.keyBase64, relay.ip, outcome.port);
  CV_LOG("[relay-port] UDP/{} now reachable — leaving TCP mode, back to UDP/{}", deps_.settings.echo.port, outcome.port);
}

void RelayPeerPath::reEndpointRelay(const Context& ctx, const std::string& key, const std::string& host, int port) {
  reEndpointRelayRaw(ctx, key, platform::formatUdpAddress(host, port));
}

// Pointer and callback are copied under the lock and used after it is released, so neither the
// device call nor the wake callback runs with mu_ held. After stop() the pointer is null and the
// change is dropped. A refused change returns without waking the sync loop.
void RelayPeerPath::reEndpointRelayRaw(const Context& ctx, const std::string& key, const std::string& endpoint) {
  DeviceHandle* dev;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    dev = dev_;
    wake = wake_;
  }
  auto peerKey = WgKey::fromBase64(key);
  if (!dev || !dev->hasDevice() || !peerKey) return;
  auto target = WgEndpoint::parse(endpoint);
  Status st = target ? dev->ipcSet(ctx, relayReEndpointText(*peerKey, *target, deps_.settings.keepaliveSeconds))
                     : Status(fail(target.error()));
  if (!st) {
    CV_LOG("[relay-port] failed to flip relay endpoint to {}: {}", endpoint, st.error());
    return;
  }
  // The next round gives the relay its advertised-subnet allowed IPs back.
  if (wake) wake();
}

Result<std::string> RelayPeerPath::enterTcpMode(const Context& ctx) {
  // Held through the start of the tunnel, so two callers cannot open one each; the second finds
  // the first one's tunnel and reuses its endpoint.
  std::lock_guard lock(mu_);
  if (tunnel_ && !tunnel_->isClosed()) return tunnel_->localEndpoint();
  tunnel_.reset();  // a dead tunnel: its pumps have ended, so this joins at once
  TcpTunnelSettings settings = deps_.settings.tunnel;
  settings.url = tunnelUrl();
  auto started = TcpTunnel::start(ctx, *deps_.udp, std::move(settings));
  if (!started) return fail(started.error());
  tunnel_ = std::move(*started);
  return tunnel_->localEndpoint();
}

void RelayPeerPath::leaveTcpMode() {
  std::unique_ptr<TcpTunnel> old;
  {
    std::lock_guard lock(mu_);
    // Once moved out the tunnel is gone for other callers: tunnelEndpoint() gives nothing and
    // enterTcpMode() opens a new one, even while the old one is still closing.
    old = std::move(tunnel_);
  }
  old.reset();  // closes and joins outside the lock
}

std::optional<std::string> RelayPeerPath::tunnelEndpoint() {
  std::lock_guard lock(mu_);
  if (!tunnel_ || tunnel_->isClosed()) return std::nullopt;
  return tunnel_->localEndpoint();
}

// The order matters. Cancelling first lets the runs end early, and they are joined outside the
// lock because a run may itself need mu_ to change the endpoint or leave TCP mode. The tunnel
// closes last, when no probe is left to use it. A second call, such as the destructor's, finds
// nothing left to do.
void RelayPeerPath::stop() {
  root_.cancel();
  std::vector<std::unique_ptr<ProbeRun>> probes;
  {
    std::lock_guard lock(mu_);
    probes = std::move(probes_);
    dev_ = nullptr;
  }
  probes.clear();  // joins them; each ends at once on the cancelled context
  leaveTcpMode();
}

std::unique_ptr<RelayPath> makeRelayPath(std::shared_ptr<platform::UdpNetwork> udp, RelayPathSettings settings,
                                         const std::string& dataDir,
                                         std::function<std::string()> controlDomain) {
  RelayPathDeps deps;
  // The raw pointer is taken before the shared one is moved away; udpOwner then keeps the network
  // alive for as long as the deps exist.
  deps.udp = udp.get();
  deps.udpOwner = std::move(udp);
  deps.statePath = platform::joinPath(dataDir, kRelayPortFileName);
  deps.controlDomain = std::move(controlDomain);
  // The peer paths' resolver: each lookup bounded, so a stuck DNS server cannot hold the
  // sync loop.
  deps.resolveEndpoint = [resolver = systemHostResolver()](const std::string& endpoint) {
    return resolveEndpoint(Context(), endpoint, resolver);
  };
  deps.settings = std::move(settings);
  return std::make_unique<RelayPeerPath>(std::move(deps));
}

}  // namespace cv::mesh
