/*
 * Keeps two sets of system routes in step with the peer list. Subnet routes go through
 * reconciliation: the wanted set is built from the peers, missing routes are added, then recorded
 * ones that are no longer wanted are deleted. Host routes for LAN endpoints are added one address
 * at a time, and either deleted here or handed to the caller. Both records are maps keyed by text,
 * and cleanup works from those records, not from the system's table.
 */
#include "service/mesh/peer_routes.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace cv::mesh {

PeerRoutes::PeerRoutes(platform::AdapterConfig& net, std::string interfaceName,
                       std::function<std::optional<Ipv4>()> lanAddress)
    : net_(net), interfaceName_(std::move(interfaceName)), lanAddress_(std::move(lanAddress)) {}

// The route table is read at most once per reconciliation, and only when a recorded subnet
// needs the check. A table that cannot be read counts as missing the route: the add that
// follows finds it already there.
bool PeerRoutes::routePresent(const Context& ctx, const Cidr& subnet, std::optional<std::vector<Cidr>>& table) {
  // The caller owns the cache and starts each round with it empty. A failed read stores an empty
  // list, so the remaining subnets of that round do not read again.
  if (!table) {
    auto read = net_.routes(ctx, interfaceName_);
    table = read ? std::move(*read) : std::vector<Cidr>{};
  }
  return std::ranges::any_of(*table, [&](const Cidr& c) { return c.toString() == subnet.toString(); });
}

void PeerRoutes::reconcileAdvertisedRoutes(const Context& ctx, const std::vector<MeshPeer>& peers) {
  std::map<std::string, Cidr> wanted;
  std::vector<Cidr> order;
  // The map drops duplicates while the vector keeps first-seen order, so routes are added in peer
  // order rather than in the map's text order.
  for (const auto& p : peers)
    for (const auto& s : p.advertisedSubnets)
      if (wanted.emplace(s.toString(), s).second) order.push_back(s);

  std::optional<std::vector<Cidr>> table;
  for (const auto& subnet : order) {
    auto text = subnet.toString();
    bool recorded = advertised_.contains(text);
    // Both conditions are needed: a recorded subnet may have lost its route, and an unrecorded one
    // must pass through the add below to enter the record.
    if (recorded && routePresent(ctx, subnet, table)) continue;
    auto added = net_.addRoute(ctx, interfaceName_, subnet);
    if (!added) {
      CV_LOG("[mesh] advertised-subnet route add {} via {}: {}", text, interfaceName_, added.error());
      continue;
    }
    // A route put back after it vanished is still recorded, so it produces no second "added" line.
    if (!recorded) CV_LOG("[mesh] advertised-subnet route added: {} via {}", text, interfaceName_);
    advertised_.insert_or_assign(text, subnet);
  }
  // Removal looks at the record alone, so a route this object never added stays untouched. The log
  // line reads the key before erase invalidates it.
  for (auto it = advertised_.begin(); it != advertised_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    (void)net_.deleteRoute(ctx, interfaceName_, it->second);  // gone already is as good
    CV_LOG("[mesh] advertised-subnet route removed: {}", it->first);
    it = advertised_.erase(it);
  }
}

void PeerRoutes::removeAdvertisedRoutes(const Context& ctx) {
  for (const auto& [text, subnet] : advertised_) (void)net_.deleteRoute(ctx, interfaceName_, subnet);
  advertised_.clear();
}

std::vector<Cidr> PeerRoutes::advertisedRoutes() const {
  std::vector<Cidr> out;
  for (const auto& [text, subnet] : advertised_) out.push_back(subnet);
  return out;
}

void PeerRoutes::ensureLanRoute(const Context& ctx, const Endpoint& endpoint) {
  auto ip = Ipv4::parse(endpoint.host());
  // A host that is not IPv4 ends here, and so does an address already tried. The port plays no
  // part in the key.
  if (!ip || lanRoutes_.contains(ip->toString())) return;
  auto lan = lanAddress_ ? lanAddress_() : std::nullopt;
  if (!lan) return;
  auto interfaces = net_.interfaces();
  auto via = std::ranges::find_if(interfaces, [&](const platform::InterfaceInfo& i) {
    return std::ranges::find(i.ipv4, lan->toString()) != i.ipv4.end();
  });
  // The early returns up to here record nothing, so the address gets another chance once a LAN
  // address or its interface appears.
  if (via == interfaces.end()) return;
  if (auto added = net_.addHostRoute(ctx, *ip, *via))
    CV_LOG("[mesh] LAN route added: {} via IF {}", ip->toString(), via->index);
  else
    CV_LOG("[mesh] LAN route add {} IF {}: {}", ip->toString(), via->index, added.error());
  // Recorded either way: a route the system refused is not tried again for this device.
  lanRoutes_.emplace(ip->toString(), *ip);
}

void PeerRoutes::removeLanRoutes(const Context& ctx) {
  for (const auto& [text, ip] : lanRoutes_) {
    net_.deleteHostRoute(ctx, ip);
    CV_LOG("[mesh] LAN route removed: {}", text);
  }
  lanRoutes_.clear();
}

std::vector<Ipv4> PeerRoutes::takeLanRoutes() {
  std::vector<Ipv4> out;
  for (const auto& [text, ip] : lanRoutes_) out.push_back(ip);
  lanRoutes_.clear();
  return out;
}

}  // namespace cv::mesh
