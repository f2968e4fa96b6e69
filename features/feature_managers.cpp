#include "features/feature_managers.hpp"

#include "ai/tunnel/dial_loop.hpp"
#include "ai/tunnel/resolver.hpp"

namespace cv::features {

namespace {
// The device side of the reverse tunnel, its /mcp and /a2a requests sent to the gateways
// that really run here.
TunnelRun orDialLoop(TunnelRun run, hosted::LiveServers* live) {
  if (run) return run;
  return [live](const Context& ctx, const TunnelDirective& d) {
    tunnel::dialLoop(ctx, d.url, d.token, d.deviceId, tunnel::tunnelResolver(d.localAiUrl, d.token, live), nullptr);
  };
}
}  // namespace

FeatureManagers::FeatureManagers(const HostedDeps& deps, TunnelRun tunnel)
    : aiGateway(toggleLines("gateway"), aiGatewayPlanner(deps)),
      mcpGateway(toggleLines("mcp-gateway"), mcpGatewayPlanner(deps)),
      a2aGateway(toggleLines("a2a-gateway"), a2aGatewayPlanner(deps)),
      storage(toggleLines("storage"), storagePlanner(deps), kStoragePreviousRunWait),
      reverseTunnel(tunnelLines(), tunnelPlanner(orDialLoop(std::move(tunnel), deps.liveServers))) {}

void FeatureManagers::attach(mesh::MeshConsumers& consumers) {
  consumers.gateway = &aiGateway;
  consumers.mcpGateway = &mcpGateway;
  consumers.a2aGateway = &a2aGateway;
  consumers.storage = &storage;
  consumers.reverseTunnel = &reverseTunnel;
}

}  // namespace cv::features
