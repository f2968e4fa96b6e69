#pragma once
// The process's managers of the hosted-server feature blocks: one each for the AI, MCP and
// A2A gateways, the storage node and the reverse tunnel, shared by every mesh the service
// starts. The mesh engine passes them each registration's blocks.
#include "features/feature_plans.hpp"
#include "service/mesh/mesh_consumers.hpp"

namespace cv::features {

// A storage run may take its 10 s shutdown grace; the gateways take 5 s.
inline constexpr Duration kStoragePreviousRunWait = std::chrono::seconds(11);

struct FeatureManagers {
  // `tunnel` runs the reverse tunnel until its context ends; empty: the tunnel's dial loop.
  FeatureManagers(const HostedDeps& deps, TunnelRun tunnel);

  FeatureManager<mesh::MeshMyGatewayBlock> aiGateway;
  FeatureManager<mesh::MeshMyGatewayBlock> mcpGateway;
  FeatureManager<mesh::MeshMyGatewayBlock> a2aGateway;
  FeatureManager<mesh::MeshMyStorage> storage;
  FeatureManager<mesh::MeshMyTunnel> reverseTunnel;

  // Points the consumers of these five blocks at the managers.
  void attach(mesh::MeshConsumers& consumers);
};

}  // namespace cv::features
