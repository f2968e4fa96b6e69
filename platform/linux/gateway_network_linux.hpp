#pragma once
// The exit and VPN gateways on Linux. The WAN is read from `ip -4 -j route show default`;
// forwarding is switched on per interface under /proc/sys (the WAN, the mesh interface and,
// for the VPN role, the interfaces that reach the advertised networks), never for the whole
// machine. Each role has an nft table of its own (ip corvane_exitgw, ip corvane_vpngw),
// replaced as a whole by one `nft -f -` script: a set of the allowed sources, a forward
// chain that drops what enters on the mesh interface from anyone else, and a masquerade of
// the allowed sources out of every other interface.
#include <functional>
#include <string>
#include <vector>

#include "platform/gateway_network.hpp"
#include "platform/linux/ip_route_json.hpp"
#include "platform/packet_forwarding.hpp"
#include "platform/process.hpp"

namespace cv::platform {

inline constexpr const char* kExitGatewayTable = "corvane_exitgw";
inline constexpr const char* kVpnGatewayTable = "corvane_vpngw";

const char* gatewayNatTable(GatewayRole role);

// The role's table, replacing one that exists; sources are written sorted, once each.
// Fails when the mesh interface's name is not a safe interface name.
Result<std::string> gatewayNatScript(const GatewayNat& nat);

using TunCheck = std::function<bool(const std::string& iface)>;
// The device of the lowest-metric default route (the first printed among equals), leaving
// out routes without a device, on an interface whose name contains the mesh interface's,
// on a TUN device, or on a name unfit for a command.
Result<std::string> pickWanInterface(const std::vector<DefaultRoute>& routes, const std::string& meshInterface,
                                     const TunCheck& isTun);

struct LinuxGatewayNetworkOptions {
  std::string ipProgram = "ip";
  std::string nftProgram = "nft";
  TunCheck isTun{};  // empty: ask the kernel
};

class LinuxGatewayNetwork final : public GatewayNetwork {
 public:
  LinuxGatewayNetwork(ProcessRunner& runner, PacketForwarding& forwarding, LinuxGatewayNetworkOptions options = {});

  Result<std::string> detectWan(const Context& ctx, const std::string& meshInterface) override;
  Status enableForwarding(const Context& ctx, const ForwardingScope& scope) override;
  Status stopMeshForwarding(const Context& ctx, const std::string& meshInterface) override;
  Status createNat(const Context& ctx, const GatewayNat& nat) override;
  // The same atomic replacement as createNat: connections already translated keep their
  // translation, since it lives in the connection tracker, not in the table.
  Status updateNatSources(const Context& ctx, const GatewayNat& nat) override;
  Status removeNat(const Context& ctx, GatewayRole role) override;
  // Whether either role's table exists: Linux has no one-NAT-per-prefix rule.
  bool natCoversMeshPrefix(const Context& ctx) override;

 private:
  Result<std::string> subnetDevice(const Context& ctx, const Cidr& subnet);
  ProcessRunner& runner_;
  PacketForwarding& forwarding_;
  LinuxGatewayNetworkOptions options_;
};

}  // namespace cv::platform
