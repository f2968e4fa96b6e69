/*
 * Keeps the router's forwarding and one NAT in step with the advertised subnets. apply() sorts the
 * incoming list, compares it with the stored one and either repeats the forwarding setup, calls
 * activate() or calls deactivate(). The stored list, WAN and sources change together at the end of
 * those paths, so they describe the last setup that went through. Errors inside the paths end in
 * the log, and apply() returns ok.
 */
#include "service/vpn_gateway.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "service/gateway_role.hpp"

namespace cv::service {
namespace {

using platform::GatewayRole;

// The advertised subnets arrive checked, in network form.
std::vector<Cidr> networks(const std::vector<std::string>& subnets) {
  std::vector<Cidr> out;
  // An entry that does not parse is dropped without failing the rest.
  for (const auto& text : subnets)
    if (auto cidr = Cidr::parse(text)) out.push_back(*cidr);
  return out;
}

}  // namespace

Status VpnGateway::apply(const Context& ctx, const std::vector<std::string>& subnets,
                         const std::vector<mesh::MeshPeer>& peers, const std::string& interfaceName) {
  // Held across the network calls too, so two registrations cannot interleave their forwarding and
  // NAT steps.
  std::lock_guard lock(mu_);
  auto sorted = subnets;
  std::ranges::sort(sorted);
  platform::GatewayNat nat{.role = GatewayRole::Vpn, .meshInterface = interfaceName, .sources = gatewaySources(peers)};
  if (sorted == subnets_) {
    // Both lists are empty: the role is off already and there is nothing to undo.
    if (subnets_.empty()) return ok();
    deps_.forwarding.reconcile(ctx, GatewayRole::Vpn, true, wan_, interfaceName, networks(subnets_));
    keepSourcesCurrent(ctx, deps_.network, nat, sources_);
  } else if (!sorted.empty()) {
    activate(ctx, std::move(sorted), nat);
  } else {
    deactivate(ctx, interfaceName);
  }
  return ok();
}

Status VpnGateway::enableNat(const Context& ctx, const platform::GatewayNat& nat) {
  auto created = deps_.network.createNat(ctx, nat);
  // The creation error is returned only when no existing NAT covers the mesh prefix.
  if (created || deps_.network.natCoversMeshPrefix(ctx)) return ok();
  return created;
}

void VpnGateway::activate(const Context& ctx, std::vector<std::string> sorted, const platform::GatewayNat& nat) {
  auto wan = deps_.network.detectWan(ctx, nat.meshInterface);
  if (!wan) {
    CV_LOG("[vpn-gw] cannot detect WAN: {}", wan.error());
    return;
  }
  deps_.forwarding.reconcile(ctx, GatewayRole::Vpn, true, *wan, nat.meshInterface, networks(sorted));
  if (auto st = enableNat(ctx, nat); !st) {
    CV_LOG("[vpn-gw] enable failed: {}", st.error());
    // Undo in reverse order. A failed NAT removal is only logged, so forwarding is still switched
    // off after it.
    if (auto removed = deps_.network.removeNat(ctx, GatewayRole::Vpn); !removed)
      CV_LOG("[vpn-gw] remove NAT: {}", removed.error());
    deps_.forwarding.reconcile(ctx, GatewayRole::Vpn, false, *wan, nat.meshInterface);
    return;
  }
  // Reached only with forwarding and NAT both in place. Storing the list earlier would make a
  // retry look unchanged.
  subnets_ = std::move(sorted);
  wan_ = *wan;
  sources_ = nat.sources;
  CV_LOG("[vpn-gw] ACTIVE \u2014 advertising {} via {}", goList(subnets_), wan_);
}

void VpnGateway::deactivate(const Context& ctx, const std::string& interfaceName) {
  if (auto removed = deps_.network.removeNat(ctx, GatewayRole::Vpn); !removed)
    CV_LOG("[vpn-gw] remove NAT: {}", removed.error());
  // Needs the stored WAN, so it runs before wan_ is cleared.
  deps_.forwarding.reconcile(ctx, GatewayRole::Vpn, false, wan_, interfaceName);
  subnets_.clear();
  wan_.clear();
  sources_.clear();
  CV_LOG("[vpn-gw] DISABLED");
}

}  // namespace cv::service
