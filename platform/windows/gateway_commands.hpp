#pragma once
// The PowerShell texts behind the exit and VPN gateways on Windows: forwarding on the WAN
// interface and one NetNat object per role for the mesh range. Windows allows one NetNat
// per internal prefix, and a NetNat translates every source of its prefix.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/gateway_network.hpp"

namespace cv::platform::windows {

inline constexpr const char* kExitGatewayNat = "CorvaneExitGateway";
inline constexpr const char* kVpnGatewayNat = "CorvaneVPNGateway";

const char* gatewayNatName(GatewayRole role);

// Prints the alias of the interface with the lowest-metric IPv4 default route, leaving out
// the mesh adapter and Wintun adapters; prints nothing when there is none.
std::string wanAliasScript();
// Forwarding on; fails when the alias is empty or holds a control character.
Result<std::string> forwardingScript(std::string_view alias);
// Removal of the role's NetNat; no error when there is none.
std::string natRemoveScript(GatewayRole role);
// Creation of the role's NetNat for the mesh range; fails when it cannot be made.
std::string natCreateScript(GatewayRole role);
// Exits 0 when some NetNat already has the mesh range as its internal prefix, else 1.
std::string natCoversMeshPrefixScript();

}  // namespace cv::platform::windows
