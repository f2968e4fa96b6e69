#pragma once
// Routes that follow the peer list: one route into the mesh interface per subnet any peer
// advertises, checked each round (a rebuilt interface loses its routes), and on-link host
// routes that keep LAN peers' endpoints on the physical LAN even while an exit gateway holds
// the default route.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/ip.hpp"
#include "platform/adapter_config.hpp"
#include "service/mesh/mesh_types.hpp"

namespace cv::mesh {

class PeerRoutes {
 public:
  // `lanAddress` gives this device's LAN address, when it has one.
  PeerRoutes(platform::AdapterConfig& net, std::string interfaceName,
             std::function<std::optional<Ipv4>()> lanAddress);

  // Adds every advertised subnet that is not recorded or no longer in the route table, and
  // removes recorded subnets nobody advertises any more. A failed add is retried next time.
  void reconcileAdvertisedRoutes(const Context& ctx, const std::vector<MeshPeer>& peers);
  void removeAdvertisedRoutes(const Context& ctx);

  // Pins a LAN peer's endpoint address (an IPv4 host only) to the interface holding this
  // device's LAN address. Tried once per address for the life of the device.
  void ensureLanRoute(const Context& ctx, const Endpoint& endpoint);
  void removeLanRoutes(const Context& ctx);
  // Forgets the host routes and gives them to the caller (a rebuild deletes them).
  std::vector<Ipv4> takeLanRoutes();

  std::vector<Cidr> advertisedRoutes() const;

 private:
  bool routePresent(const Context& ctx, const Cidr& subnet, std::optional<std::vector<Cidr>>& table);

  platform::AdapterConfig& net_;
  std::string interfaceName_;
  std::function<std::optional<Ipv4>()> lanAddress_;
  std::map<std::string, Cidr> advertised_;  // by network text
  std::map<std::string, Ipv4> lanRoutes_;   // by address text
};

}  // namespace cv::mesh
