#pragma once
// The VPN gateway role: this device routes the mesh into the networks it advertises. The
// advertised list is compared sorted, so another order is no change. A new non-empty list
// finds the WAN, switches forwarding on (the advertised networks' interfaces included) and
// creates the role's NAT, or accepts a NAT that already covers the mesh range (Windows
// allows one per prefix); an unchanged list asserts forwarding again and keeps the NAT's
// sources to the current peers; an empty list removes only this role's NAT. A failure
// keeps the previous state, and the next registration tries again. One per process.
#include <mutex>
#include <string>
#include <vector>

#include "service/exit_gateway.hpp"

namespace cv::service {

class VpnGateway final : public mesh::VpnGatewayConsumer {
 public:
  explicit VpnGateway(GatewayDeps deps) : deps_(deps) {}

  // Failures are logged, never returned.
  Status apply(const Context& ctx, const std::vector<std::string>& subnets, const std::vector<mesh::MeshPeer>& peers,
               const std::string& interfaceName) override;

 private:
  void activate(const Context& ctx, std::vector<std::string> sorted, const platform::GatewayNat& nat);
  Status enableNat(const Context& ctx, const platform::GatewayNat& nat);
  void deactivate(const Context& ctx, const std::string& interfaceName);

  GatewayDeps deps_;
  std::mutex mu_;  // serialises applies; guards the state below
  std::vector<std::string> subnets_;  // served now, sorted as text
  std::string wan_;                   // found when they were applied
  std::vector<Ipv4> sources_;         // what the NAT lets through
};

}  // namespace cv::service
