#pragma once
// The process's exit and VPN gateways with the forwarding switch they share, on one
// GatewayNetwork. Successive meshes share them, so a role stays as the last registration
// left it until the next one (or the mesh's stop) changes it.
#include "platform/gateway_network.hpp"
#include "service/exit_gateway.hpp"
#include "service/forwarding_switch.hpp"
#include "service/vpn_gateway.hpp"

namespace cv::service {

struct GatewayRoles {
  explicit GatewayRoles(platform::GatewayNetwork& network)
      : forwarding(network), exit({network, forwarding}), vpn({network, forwarding}) {}

  ForwardingSwitch forwarding;
  ExitGateway exit;
  VpnGateway vpn;
};

}  // namespace cv::service
