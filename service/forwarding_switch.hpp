#pragma once
// Forwarding for the gateway roles, one switch for the process: while either role wants it,
// each call asserts it again on the last WAN found (a registration every round, so an
// interface that lost it gets it back). Clearing both wishes stops asserting it; the WAN's
// stays on, while the mesh adapter's is switched off again, so nothing from the mesh is
// forwarded once no role's NAT filters it.
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/ip.hpp"
#include "platform/gateway_network.hpp"

namespace cv::service {

class ForwardingSwitch {
 public:
  explicit ForwardingSwitch(platform::GatewayNetwork& network) : network_(network) {}

  // Sets the role's wish and remembers a non-empty `wan`. `advertisedSubnets` are the VPN
  // role's networks, kept while that role wants forwarding. A failure is logged with the
  // role's tag.
  void reconcile(const Context& ctx, platform::GatewayRole role, bool wanted, const std::string& wan,
                 const std::string& meshInterface, const std::vector<Cidr>& advertisedSubnets = {});

 private:
  platform::GatewayNetwork& network_;
  std::mutex mu_;  // guards the wishes and what is remembered; held across the enable
  bool exitWants_ = false;
  bool vpnWants_ = false;
  bool meshForwarding_ = false;  // turned on for a role and not off since
  std::string wan_;
  std::vector<Cidr> vpnSubnets_;
};

}  // namespace cv::service
