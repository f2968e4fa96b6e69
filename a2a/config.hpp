#pragma once
// The start parameters of the A2A gateway, and its fixed values as defaults tests override.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/agent_spec.hpp"
#include "base/clock.hpp"
#include "gateway/agent_gateway_config.hpp"
#include "net/client.hpp"
#include "net/server.hpp"
#include "platform/paths.hpp"

namespace cv::a2a {

inline constexpr int kA2AGatewayPort = 36142;
inline constexpr std::string_view kStatusRecord = "a2a-gateway-status";
// Request bodies, agent answers and agent cards are read up to this size.
inline constexpr size_t kBodyLimit = 8u << 20;

struct A2AConfig : gateway::AgentGatewayConfig {
  std::vector<AgentSpec> agents;  // until the first successful refresh
  std::optional<guardrails::Guardrails> guardrails;  // gateway-wide, until a refresh

  // Fixed values, overridable for tests.
  int pinnedPort = kA2AGatewayPort;
  Duration readHeaderTimeout = std::chrono::seconds(15);
  Duration heartbeatPeriod = std::chrono::seconds(60);
  Duration refreshPeriod = std::chrono::minutes(5);
  Duration materialCallLimit = std::chrono::seconds(10);
  Duration shutdownGrace = std::chrono::seconds(5);
  Duration agentCallTimeout = std::chrono::seconds(120);
  size_t bodyLimit = kBodyLimit;
  // The server's bounds beyond the read-header limit: connection cap, idle and body deadlines.
  size_t maxConnections = net::kDefaultMaxConnections;
  Duration idleTimeout = net::kDefaultIdleTimeout;
  Duration bodyReadTimeout = net::kDefaultBodyReadTimeout;
  // The agent client's other options (trusted roots in tests); its time-out is
  // agentCallTimeout and it never follows redirects.
  net::ClientOptions agentClient;
  Clock* clock = nullptr;                   // null: the system clock
  const platform::Paths* paths = nullptr;  // null: the process's
};

}  // namespace cv::a2a
