/*
 * Each apply compares the registration's flag with enabled_ and refreshes a running role, turns it
 * on or turns it off; a role that is off and stays off causes no network call. turnOn and turnOff
 * take no lock themselves: they rely on the one apply holds. The WAN found by turnOn is kept in
 * wan_ and reused on later rounds without a new detection.
 */
#include "service/exit_gateway.hpp"

#include "base/log.hpp"
#include "service/gateway_role.hpp"

namespace cv::service {

using platform::GatewayRole;

Status ExitGateway::apply(const Context& ctx, bool isExitGateway, const std::vector<mesh::MeshPeer>& peers,
                          const std::string& interfaceName) {
  std::lock_guard lock(mu_);
  platform::GatewayNat nat{.role = GatewayRole::Exit, .meshInterface = interfaceName, .sources = gatewaySources(peers)};
  if (isExitGateway && enabled_) {
    deps_.forwarding.reconcile(ctx, GatewayRole::Exit, true, wan_, interfaceName);
    keepSourcesCurrent(ctx, deps_.network, nat, sources_);
  } else if (isExitGateway) {
    turnOn(ctx, nat);
  } else if (enabled_) {
    turnOff(ctx, interfaceName);
  }
  return ok();
}

void ExitGateway::turnOn(const Context& ctx, const platform::GatewayNat& nat) {
  auto wan = deps_.network.detectWan(ctx, nat.meshInterface);
  if (!wan) {
    CV_LOG("[exit-gw] cannot detect WAN interface: {}", wan.error());
    return;
  }
  deps_.forwarding.reconcile(ctx, GatewayRole::Exit, true, *wan, nat.meshInterface);
  if (auto st = deps_.network.createNat(ctx, nat); !st) {
    CV_LOG("[exit-gw] enable failed: {}", st.error());
    if (auto removed = deps_.network.removeNat(ctx, GatewayRole::Exit); !removed)
      CV_LOG("[exit-gw] remove NAT: {}", removed.error());
    // Withdraws the wish set before createNat. If the VPN role still wants forwarding, this call
    // asserts it again instead of stopping it.
    deps_.forwarding.reconcile(ctx, GatewayRole::Exit, false, *wan, nat.meshInterface);
    return;
  }
  // Recorded only once the NAT exists: the early returns above leave enabled_ false, so the next
  // apply comes back to turnOn.
  wan_ = *wan;
  enabled_ = true;
  sources_ = nat.sources;
  CV_LOG("[exit-gw] ENABLED \u2014 NAT {} \u2192 {}", platform::kMeshPrefix, wan_);
}

void ExitGateway::turnOff(const Context& ctx, const std::string& interfaceName) {
  if (auto removed = deps_.network.removeNat(ctx, GatewayRole::Exit); !removed)
    CV_LOG("[exit-gw] remove NAT: {}", removed.error());
  deps_.forwarding.reconcile(ctx, GatewayRole::Exit, false, wan_, interfaceName);
  CV_LOG("[exit-gw] DISABLED");
  enabled_ = false;
  wan_.clear();
  sources_.clear();
}

}  // namespace cv::service
