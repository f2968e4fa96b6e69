#include "features/feature_managers.hpp"

namespace cv::features {

namespace {
TunnelRun orIdle(TunnelRun run) {
  if (run) return run;
  return [](const Context& ctx, const TunnelDirective&) { ctx.wait(); };
}
}  // namespace

FeatureManagers::FeatureManagers(const HostedDeps& deps, TunnelRun tunnel)
    : aiGateway(toggleLines("gateway"), aiGatewayPlanner(deps)),
      mcpGateway(toggleLines("mcp-gateway"), mcpGatewayPlanner(deps)),
      a2aGateway(toggleLines("a2a-gateway"), a2aGatewayPlanner(deps)),
      storage(toggleLines("storage"), storagePlanner(deps), kStoragePreviousRunWait),
      reverseTunnel(tunnelLines(), tunnelPlanner(orIdle(std::move(tunnel)))) {}

void FeatureManagers::attach(mesh::MeshConsumers& consumers) {
  consumers.gateway = &aiGateway;
  consumers.mcpGateway = &mcpGateway;
  consumers.a2aGateway = &a2aGateway;
  consumers.storage = &storage;
  consumers.reverseTunnel = &reverseTunnel;
}

}  // namespace cv::features
