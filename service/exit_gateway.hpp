#pragma once
// The exit gateway role: when the registration says so, the peers' internet traffic leaves
// through this device. Turning on finds the WAN, switches forwarding on and creates the
// role's NAT for the mesh range; while on, each registration asserts forwarding again and
// keeps the NAT's sources to the current peers; turning off removes the NAT. A failure
// leaves the role off, and the next registration tries again. One per process.
#include <mutex>
#include <string>
#include <vector>

#include "platform/gateway_network.hpp"
#include "service/forwarding_switch.hpp"
#include "service/mesh/mesh_consumers.hpp"

namespace cv::service {

struct GatewayDeps {
  platform::GatewayNetwork& network;
  ForwardingSwitch& forwarding;
};

class ExitGateway final : public mesh::ExitGatewayConsumer {
 public:
  explicit ExitGateway(GatewayDeps deps) : deps_(deps) {}

  // Failures are logged, never returned.
  Status apply(const Context& ctx, bool isExitGateway, const std::vector<mesh::MeshPeer>& peers,
               const std::string& interfaceName) override;

 private:
  void turnOn(const Context& ctx, const platform::GatewayNat& nat);
  void turnOff(const Context& ctx, const std::string& interfaceName);

  GatewayDeps deps_;
  std::mutex mu_;  // serialises applies; guards the state below
  bool enabled_ = false;
  std::string wan_;             // found when the role was turned on
  std::vector<Ipv4> sources_;  // what the NAT lets through
};

}  // namespace cv::service
