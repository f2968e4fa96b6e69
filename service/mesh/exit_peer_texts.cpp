/*
 * Turns the gateway's key and mesh address into the device text for either state; both texts go
 * through peerAllowedIpsText and differ only in their prefixes.
 */
#include "service/mesh/exit_peer_texts.hpp"

#include "service/mesh/peer_texts.hpp"

namespace cv::mesh {

// Prefix length 0 matches every IPv4 address.
std::vector<Cidr> exitAllTrafficPrefixes(Ipv4 gatewayMeshIp) { return {Cidr{gatewayMeshIp, 32}, Cidr{Ipv4{0}, 0}}; }

std::string exitAllTrafficText(const WgKey& gateway, Ipv4 gatewayMeshIp, int keepaliveSec) {
  return peerAllowedIpsText(gateway, allowedIpLines(exitAllTrafficPrefixes(gatewayMeshIp)), keepaliveSec);
}

std::string exitHostOnlyText(const WgKey& gateway, Ipv4 gatewayMeshIp, int keepaliveSec) {
  return peerAllowedIpsText(gateway, allowedIpLines({Cidr{gatewayMeshIp, 32}}), keepaliveSec);
}

}  // namespace cv::mesh
