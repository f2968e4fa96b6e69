/*
 * Helpers for the gateway roles. gatewaySources brings a peer list into one fixed form, and
 * keepSourcesCurrent depends on that: it compares whole lists, so another order or a repeated
 * address would otherwise look like a change.
 */
#include "service/gateway_role.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace cv::service {

const char* gatewayTag(platform::GatewayRole role) {
  return role == platform::GatewayRole::Exit ? "[exit-gw]" : "[vpn-gw]";
}

std::vector<Ipv4> gatewaySources(const std::vector<mesh::MeshPeer>& peers) {
  static const Cidr meshRange = *Cidr::parse(platform::kMeshPrefix);
  std::vector<Ipv4> sources;
  for (const auto& peer : peers)
    if (peer.meshIp && meshRange.contains(*peer.meshIp)) sources.push_back(*peer.meshIp);
  // unique drops only neighbouring duplicates, so the sort must come first.
  std::ranges::sort(sources, {}, &Ipv4::value);
  auto [first, last] = std::ranges::unique(sources);
  sources.erase(first, last);
  return sources;
}

void keepSourcesCurrent(const Context& ctx, platform::GatewayNetwork& network, const platform::GatewayNat& nat,
                        std::vector<Ipv4>& installed) {
  if (nat.sources == installed) return;
  if (auto st = network.updateNatSources(ctx, nat); !st) {
    CV_LOG("{} update allowed sources: {}", gatewayTag(nat.role), st.error());
    // installed keeps the old list, so the next call finds a difference again and repeats the
    // update.
    return;
  }
  installed = nat.sources;
  CV_LOG("{} allowed sources: {} peer(s)", gatewayTag(nat.role), installed.size());
}

}  // namespace cv::service
