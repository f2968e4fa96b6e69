/*
 * Merges the two roles' wishes into one forwarding state. A call changes only its own role's wish,
 * then enables forwarding if either wish stands, or stops it on the mesh adapter if none is left.
 */
#include "service/forwarding_switch.hpp"

#include "base/log.hpp"
#include "service/gateway_role.hpp"

namespace cv::service {

void ForwardingSwitch::reconcile(const Context& ctx, platform::GatewayRole role, bool wanted, const std::string& wan,
                                 const std::string& meshInterface, const std::vector<Cidr>& advertisedSubnets) {
  std::lock_guard lock(mu_);
  if (role == platform::GatewayRole::Exit) {
    exitWants_ = wanted;
  } else {
    vpnWants_ = wanted;
    vpnSubnets_ = wanted ? advertisedSubnets : std::vector<Cidr>{};
  }
  if (!wan.empty()) wan_ = wan;
  if (!(exitWants_ || vpnWants_)) {
    if (meshForwarding_ && !meshInterface.empty()) {
      if (auto st = network_.stopMeshForwarding(ctx, meshInterface); !st)
        CV_LOG("{} stop forwarding from {}: {}", gatewayTag(role), meshInterface, st.error());
      else meshForwarding_ = false;
    }
    return;
  }
  if (wan_.empty()) return;
  // Set before the enable and kept if that fails, so forwarding that was only partly switched on
  // is still stopped once no role wants it.
  meshForwarding_ = true;
  platform::ForwardingScope scope{.wan = wan_, .meshInterface = meshInterface, .advertisedSubnets = vpnSubnets_};
  if (auto st = network_.enableForwarding(ctx, scope); !st) CV_LOG("{} enable forwarding: {}", gatewayTag(role), st.error());
}

}  // namespace cv::service
