#pragma once
// The gateway roles on Windows: the WAN alias from Get-NetRoute, forwarding on that
// interface, and one NetNat per role, each through PowerShell. A NetNat translates every
// address of its internal prefix: it cannot be limited to the current peers, so the sources
// of a NAT are not applied here.
#include "platform/gateway_network.hpp"
#include "platform/process.hpp"

namespace cv::service {

class PowerShellGatewayNetwork final : public platform::GatewayNetwork {
 public:
  explicit PowerShellGatewayNetwork(platform::ProcessRunner& runner) : runner_(runner) {}

  // Runs the query directly (not through runPS) and reads its output; a failure to run is
  // returned unchanged, an empty answer is "no default route found".
  Result<std::string> detectWan(const Context& ctx, const std::string& meshInterface) override;
  // Set-NetIPInterface on the WAN alias only.
  Status enableForwarding(const Context& ctx, const platform::ForwardingScope& scope) override;
  // Nothing to do: forwarding is switched on for the WAN alias alone, never on the adapter.
  Status stopMeshForwarding(const Context& ctx, const std::string& meshInterface) override;
  // Remove-NetNat (its result ignored), then New-NetNat; fails with "New-NetNat: <error>".
  Status createNat(const Context& ctx, const platform::GatewayNat& nat) override;
  // Nothing to do: the NetNat has no list of sources.
  Status updateNatSources(const Context& ctx, const platform::GatewayNat& nat) override;
  Status removeNat(const Context& ctx, platform::GatewayRole role) override;
  bool natCoversMeshPrefix(const Context& ctx) override;

 private:
  platform::ProcessRunner& runner_;
};

}  // namespace cv::service
