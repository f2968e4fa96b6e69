#pragma once
// The parts of a running mesh beside the adapter: direct peer paths and their routes, the
// relay path with its port choice and TCP fallback, and NAT traversal. Each mesh gets its
// own set; they run on the thread that calls them (start, then the sync loop).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/ip.hpp"
#include "platform/adapter_config.hpp"
#include "platform/default_route.hpp"
#include "platform/udp_socket.hpp"
#include "service/mesh/device_handle.hpp"
#include "service/mesh/exit_peer_prefixes.hpp"
#include "service/mesh/mesh_types.hpp"

namespace cv::mesh {

class PeerPaths {
 public:
  virtual ~PeerPaths() = default;
  // First configuration of the peers after start.
  virtual void applyPeers(const Context& ctx, DeviceHandle& dev, const std::vector<MeshPeer>& peers) = 0;
  // Every successful sync round.
  virtual void syncPeers(const Context& ctx, DeviceHandle& dev, const std::vector<MeshPeer>& peers,
                         const std::optional<MeshRelay>& relay) = 0;
  // Host routes added for LAN peers; a rebuild deletes them and forgets them.
  virtual std::vector<Ipv4> takeLanRoutes() = 0;
  // Removes the LAN host routes and the advertised-subnet routes (mesh stop).
  virtual void removeRoutes(const Context& ctx) = 0;
};

class RelayPath {
 public:
  virtual ~RelayPath() = default;
  // Adds or refreshes the relay peer; `advertisedSubnets` are all peers' subnets.
  virtual void addRelayPeer(const Context& ctx, DeviceHandle& dev, const MeshRelay& relay,
                            const std::vector<MeshPeer>& peers) = 0;
  virtual void maybeFlipRelayPort(const Context& ctx, DeviceHandle& dev) = 0;
  // How the relay path starts a sync round at once (after it moved the relay's endpoint).
  virtual void setWakeSyncLoop(std::function<void()> wake) { (void)wake; }
  // Mesh stop: ends the relay's background probes, waits for them and closes the TCP
  // tunnel. Runs before the device is closed.
  virtual void stop() = 0;
};

class NatTraversal {
 public:
  virtual ~NatTraversal() = default;
  // The public IPv4 address by STUN, or none (keep the previous one). Without a listen
  // port (0) nothing is asked.
  virtual std::optional<std::string> discoverEndpoint(const Context& ctx, int listenPort) = 0;
  // Called each round before registering: the new public IP when it differs from
  // `currentPublicIp`, else none.
  virtual std::optional<std::string> refreshEndpoint(const Context& ctx, int listenPort,
                                                     const std::string& currentPublicIp) = 0;
  virtual void startMapper(int listenPort) = 0;
  virtual void stopMapper() = 0;
  // The router mapping's external "ip:port", when there is one.
  virtual std::optional<std::string> mappedEndpoint() = 0;
  // This device's LAN address, when known.
  virtual std::optional<std::string> lanAddress() = 0;
};

struct MeshParts {
  std::unique_ptr<PeerPaths> peers;
  std::unique_ptr<RelayPath> relay;
  std::unique_ptr<NatTraversal> nat;
};

// Parts that keep every peer on the relay path and learn nothing about NAT.
MeshParts idleMeshParts();

// What NAT traversal reaches the network through.
struct NatSeams {
  std::shared_ptr<platform::UdpNetwork> udp;  // its deadlines run on the parts' clock
  std::string stunServer;                     // "host:port"
  std::function<Result<std::string>(const Context&, const std::string& host)> lookup;  // a name's IPv4 address
  std::function<std::vector<platform::DefaultRoute>()> defaultRoutes;
  // True while the exit client sends this device's traffic through a gateway peer.
  std::function<bool()> exitActive;
  int natpmpPort = 5351;
  std::string ssdpGroup = "239.255.255.250:1900";
};

// What the program's parts are built on.
struct MeshPartSeams {
  platform::AdapterConfig& adapter;
  Clock& clock;
  std::string interfaceName;
  // The process's exit client, whose gateway peer keeps its prefixes; null: none.
  ExitPeerPrefixes* exit = nullptr;
  // None: NAT traversal stays idle.
  std::optional<NatSeams> nat = std::nullopt;
};
// The program's parts: direct peer paths and their routes, and NAT traversal when the
// seams give it a network; the relay idle.
MeshParts productionMeshParts(const MeshPartSeams& seams);

}  // namespace cv::mesh
