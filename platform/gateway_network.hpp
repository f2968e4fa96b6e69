#pragma once
// What a device needs to route for its mesh peers, as an exit gateway (their internet
// traffic) or a VPN gateway (the local networks it advertises): which interface carries
// its internet traffic, forwarding on the interfaces involved, and one NAT per role that
// lets traffic from the mesh range leave with this device's own address. Each role's NAT
// lets through only the sources it is given (the current peers), where the system can
// filter sources at all.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

namespace cv::platform {

enum class GatewayRole { Exit, Vpn };

// The mesh range both roles translate.
inline constexpr const char* kMeshPrefix = "100.64.0.0/10";

struct GatewayNat {
  GatewayRole role = GatewayRole::Exit;
  std::string meshInterface{};  // the mesh adapter ("CorVane")
  std::vector<Ipv4> sources{};  // mesh addresses allowed to use the gateway
};

// The interfaces packets of a gateway cross: in from the mesh, out of the WAN, and for a
// VPN gateway out to (and replies back from) the advertised networks.
struct ForwardingScope {
  std::string wan{};
  std::string meshInterface{};
  std::vector<Cidr> advertisedSubnets{};
};

class GatewayNetwork {
 public:
  virtual ~GatewayNetwork() = default;
  // The interface of the lowest-metric IPv4 default route, leaving out the mesh adapter
  // and other tunnel adapters. Fails with "no default route found" when none is left.
  virtual Result<std::string> detectWan(const Context& ctx, const std::string& meshInterface) = 0;
  // Lets packets be forwarded across the scope's interfaces. The WAN's is never switched
  // off again.
  virtual Status enableForwarding(const Context& ctx, const ForwardingScope& scope) = 0;
  // No role needs forwarding any more: where the mesh adapter's own switch was turned on
  // for the roles, it is turned off, so nothing entering from the mesh is forwarded while
  // no role's NAT filters it.
  virtual Status stopMeshForwarding(const Context& ctx, const std::string& meshInterface) = 0;
  // Creates the role's NAT for the mesh range, replacing one of that role left behind.
  virtual Status createNat(const Context& ctx, const GatewayNat& nat) = 0;
  // Brings the sources of the role's NAT up to date without disturbing its traffic.
  virtual Status updateNatSources(const Context& ctx, const GatewayNat& nat) = 0;
  // Removes the role's NAT; one that is not there is no error.
  virtual Status removeNat(const Context& ctx, GatewayRole role) = 0;
  // Whether some NAT (either role's, or another) already translates the mesh range.
  virtual bool natCoversMeshPrefix(const Context& ctx) = 0;
};

}  // namespace cv::platform
