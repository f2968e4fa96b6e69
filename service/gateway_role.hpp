#pragma once
// What the exit and VPN gateways share besides the forwarding switch: their log tags, the
// sources they let through (the current peers) and keeping a NAT's sources current.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/ip.hpp"
#include "platform/gateway_network.hpp"
#include "service/mesh/mesh_types.hpp"

namespace cv::service {

// "[exit-gw]" or "[vpn-gw]".
const char* gatewayTag(platform::GatewayRole role);

// The peers' mesh addresses that lie in the mesh range, sorted, each once. Nothing else may
// use a gateway: the relay forwards the whole mesh range to this device, other users'
// devices included.
std::vector<Ipv4> gatewaySources(const std::vector<mesh::MeshPeer>& peers);

// Gives the role's NAT `nat.sources` when they differ from `installed`, which follows on
// success. A failure is logged and the next registration tries again.
void keepSourcesCurrent(const Context& ctx, platform::GatewayNetwork& network, const platform::GatewayNat& nat,
                        std::vector<Ipv4>& installed);

}  // namespace cv::service
