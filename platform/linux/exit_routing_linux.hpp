#pragma once
// The exit client's routes on Linux through iproute2, by argument list. Every route added
// here carries this product's routing protocol number (`proto 203`), and removals name it,
// so they take only routes of ours: another VPN's 0.0.0.0/1 through its own interface, or a
// host route someone else added to the same address, stays.
#include <string>
#include <string_view>
#include <vector>

#include "platform/exit_routing.hpp"
#include "platform/process.hpp"

namespace cv::platform {

// The routing protocol number of this product's routes (free in iproute2's rt_protos).
inline constexpr int kRouteProtocol = 203;

class LinuxExitRouting final : public ExitRouting {
 public:
  explicit LinuxExitRouting(ProcessRunner& runner, std::string ipProgram = "ip")
      : runner_(runner), ip_(std::move(ipProgram)) {}

  // `ip -4 route add <host>/32 via <gateway> [dev <its interface>] metric <m> proto 203`.
  Status addBypassRoute(const Context& ctx, Ipv4 host, const PhysicalGateway& via, int metric) override;
  // `ip -4 route del <host>/32 proto 203`.
  void deleteBypassRoute(const Context& ctx, Ipv4 host) override;
  // `ip -4 route add <half> via <gateway> dev <mesh> metric <m> onlink proto 203`: onlink,
  // since the gateway's mesh address is outside the mesh interface's own prefix.
  Status addSplitDefault(const Context& ctx, const Cidr& half, Ipv4 gatewayMeshIp, const InterfaceRef& mesh,
                         int metric) override;
  // `ip -4 route del <half> dev <mesh> proto 203`.
  void deleteSplitDefault(const Context& ctx, const Cidr& half, const InterfaceRef& mesh) override;
  // From `ip -4 -j route show default`.
  Result<PhysicalGateway> physicalDefaultGateway(const Context& ctx) override;
  // The first interface (getifaddrs, by index) with `address`.
  Result<InterfaceRef> interfaceWithAddress(const Context& ctx, Ipv4 address) override;
  // `ip -4 route flush proto 203` (every route of ours, the host routes included), then
  // both halves through the mesh interface, tagged or not.
  void removeStaleRoutes(const Context& ctx, const std::string& meshInterfaceName) override;

 private:
  Status addRoute(const Context& ctx, std::vector<std::string> args);
  ProcessRunner& runner_;
  std::string ip_;
};

}  // namespace cv::platform
