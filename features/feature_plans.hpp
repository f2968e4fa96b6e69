#pragma once
// The five hosted-server feature blocks as plans: which fields decide a restart, which
// clients and configuration a start builds, and the log lines. The compared fields and the
// configurations are pure functions of the block and the registration, tested on their own.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "features/feature_manager.hpp"
#include "gateway/server_config.hpp"
#include "hosted/live_servers.hpp"
#include "mcp/config.hpp"
#include "a2a/config.hpp"
#include "platform/process.hpp"
#include "service/mesh/mesh_types.hpp"
#include "storage/server.hpp"

namespace cv::features {

inline constexpr const char* kDefaultLocalAiUrl = "http://127.0.0.1:11434";
inline constexpr Duration kFailureReportLimit = std::chrono::seconds(5);
inline constexpr Duration kControlCallTimeout = std::chrono::seconds(10);
inline constexpr Duration kUsageSendTimeout = std::chrono::seconds(8);
inline constexpr Duration kAllowanceCallTimeout = std::chrono::seconds(5);

// What the hosted servers share in this process, and the values tests move out of the way
// (pinned ports, listening address, state folders).
struct HostedDeps {
  platform::ProcessRunner* runner = nullptr;  // the MCP gateway's stdio servers; required for it
  hosted::LiveServers* liveServers = nullptr;
  std::string listenHost = "0.0.0.0";
  std::optional<int> aiGatewayPort, mcpGatewayPort, a2aGatewayPort, storagePort;
  std::string gatewayStateDir;  // empty: the gateways' shared state folder
  const platform::Paths* paths = nullptr;  // null: the process's
};

// The reverse tunnel's directive, once on.
struct TunnelDirective {
  std::string url;
  std::string deviceId;
  std::string localAiUrl;  // defaulted
  std::string token;
};
using TunnelRun = std::function<void(const Context&, const TunnelDirective&)>;

// Compared fields, in order (equal vectors: no restart).
std::vector<std::string> aiGatewayCompared(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f);
std::vector<std::string> agentGatewayCompared(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f);
std::vector<std::string> storageCompared(const mesh::MeshMyStorage& b, const mesh::FeatureContext& f);
std::optional<TunnelDirective> tunnelDirective(const std::optional<mesh::MeshMyTunnel>& b, const mesh::FeatureContext& f);

// The configurations a start builds, with fresh clients (empty caches).
gateway::GatewayConfig aiGatewayConfig(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f, const HostedDeps& deps);
mcp::McpConfig mcpGatewayConfig(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f, const HostedDeps& deps);
a2a::A2AConfig a2aGatewayConfig(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f, const HostedDeps& deps);
storage::Config storageConfig(const mesh::MeshMyStorage& b, const mesh::FeatureContext& f, const HostedDeps& deps);

// The lines of the four servers' managers ("[storage] toggle off — stopping"...), and the
// tunnel's ("[tunnel] directive off — stopping", no run line).
FeatureLines toggleLines(const std::string& tag);
FeatureLines tunnelLines();

// The planners the managers are built with.
using GatewayPlanner = FeatureManager<mesh::MeshMyGatewayBlock>::Planner;
GatewayPlanner aiGatewayPlanner(HostedDeps deps);
GatewayPlanner mcpGatewayPlanner(HostedDeps deps);
GatewayPlanner a2aGatewayPlanner(HostedDeps deps);
FeatureManager<mesh::MeshMyStorage>::Planner storagePlanner(HostedDeps deps);
FeatureManager<mesh::MeshMyTunnel>::Planner tunnelPlanner(TunnelRun run);

}  // namespace cv::features
