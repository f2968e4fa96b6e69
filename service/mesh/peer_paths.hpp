#pragma once
// Direct paths between this device and its peers. Every peer the registration lists with an
// endpoint is configured on the WireGuard device with that endpoint and a keepalive but no
// allowed IPs (a probe). Once a handshake is fresh, the peer gets its mesh address and its
// advertised subnets as allowed IPs, so WireGuard's longest-prefix match sends that traffic
// straight to it instead of through the relay; when handshakes go stale the allowed IPs go
// again and the relay carries the traffic. Peers that lose their endpoint, leave the list or
// are no longer registered are removed from the device.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/adapter_config.hpp"
#include "platform/wireguard_uapi.hpp"
#include "service/mesh/endpoint_resolve.hpp"
#include "service/mesh/exit_peer_prefixes.hpp"
#include "service/mesh/mesh_parts.hpp"
#include "service/mesh/peer_routes.hpp"

namespace cv::mesh {

struct PeerPathSettings {
  int keepaliveSec = 25;
  // A probing peer goes direct when its newest handshake is at most this old.
  Duration promoteWithin = std::chrono::seconds(150);
  // A direct peer stays direct while its newest handshake is at most this old.
  Duration stayDirectWithin = std::chrono::seconds(200);
};

struct PeerPathDeps {
  platform::AdapterConfig& net;
  Clock& clock;
  std::string interfaceName = "CorVane";
  HostResolver resolve = systemHostResolver();
  // This device's LAN address, for LAN peers' host routes.
  std::function<std::optional<Ipv4>()> lanAddress = [] { return std::optional<Ipv4>(); };
  // What the exit client holds on its gateway peer; null: nothing.
  ExitPeerPrefixes* exit = nullptr;
  PeerPathSettings settings = {};
};

// Handshake ages that are not ages; callers treat every negative value as not fresh.
inline constexpr Duration kHandshakeNever{-1};    // the peer never completed one
inline constexpr Duration kHandshakeUnknown{-2};  // not in the device, or no readable configuration

// The age of the peer's newest handshake, from the device's configuration.
Duration peerHandshakeAge(const Context& ctx, DeviceHandle& device, const WgKey& key, TimePoint now);

class DirectPeerPaths final : public PeerPaths {
 public:
  explicit DirectPeerPaths(PeerPathDeps deps);

  void applyPeers(const Context& ctx, DeviceHandle& dev, const std::vector<MeshPeer>& peers) override;
  void syncPeers(const Context& ctx, DeviceHandle& dev, const std::vector<MeshPeer>& peers,
                 const std::optional<MeshRelay>& relay) override;
  std::vector<Ipv4> takeLanRoutes() override;
  void removeRoutes(const Context& ctx) override;

  // One per peer with a direct endpoint, by hex key.
  struct Probe {
    std::string endpoint;  // as the registration gave it, unresolved
    bool direct = false;   // the peer holds its allowed IPs
  };
  std::map<std::string, Probe> probes();

 private:
  struct ProbeState {
    Probe probe;
    MeshPeer peer;  // to probe again on a new device
  };
  void subscribe(DeviceHandle& dev);
  void startProbe(const Context& ctx, DeviceHandle& dev, const WgKey& key, const MeshPeer& peer);
  void syncProbePeer(const Context& ctx, DeviceHandle& dev, const WgKey& key, const MeshPeer& peer,
                     const std::optional<platform::UapiState>& config);
  // Takes the peer off the device, except what the exit client holds on it.
  void dropPeer(const Context& ctx, DeviceHandle& dev, const WgKey& key);
  void removeUnregistered(const Context& ctx, DeviceHandle& dev, const std::map<std::string, WgKey>& current,
                          const std::optional<MeshRelay>& relay);
  void reapply(const Context& ctx, DeviceHandle& dev);
  std::vector<Cidr> exitHeld(const WgKey& key);

  PeerPathDeps deps_;
  std::mutex mu_;  // guards everything below: the sync loop and the device-replaced hook
  PeerRoutes routes_;
  std::map<std::string, ProbeState> probes_;  // by hex key
  std::vector<MeshPeer> lastPeers_;
  DeviceHandle* subscribedTo_ = nullptr;
  DeviceSubscription replaced_;
};

}  // namespace cv::mesh
