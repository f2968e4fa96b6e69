#pragma once
// The start parameters of the MCP gateway.
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "gateway/agent_gateway_config.hpp"
#include "mcp/server_spec.hpp"
#include "mcp/stdio_command.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace cv::mcp {

inline constexpr int kMcpGatewayPort = 36141;
inline constexpr std::string_view kStatusPath = "mcp-gateway-status";

// The fixed deadlines and periods, overridable for tests.
struct McpTimings {
  Duration initDeadline = std::chrono::seconds(8);
  Duration tunnelInitDeadline = std::chrono::seconds(12);
  Duration listDeadline = std::chrono::seconds(8);
  Duration toolListDeadline = std::chrono::seconds(8);
  Duration tunnelToolListDeadline = std::chrono::seconds(12);
  Duration refreshPeriod = std::chrono::minutes(5);
  Duration sweepPeriod = std::chrono::minutes(5);
  Duration idleLimit = std::chrono::minutes(30);
  Duration heartbeatPeriod = std::chrono::seconds(60);
  Duration readHeaderTimeout = std::chrono::seconds(15);
  Duration shutdownGrace = std::chrono::seconds(5);
  Duration upstreamTimeout = std::chrono::seconds(120);  // an HTTP upstream's exchange
};

struct McpConfig : gateway::AgentGatewayConfig {
  std::vector<ServerSpec> servers;  // until the first successful refresh
  std::shared_ptr<const guardrails::Guardrails> guardrails;  // gateway-wide at start

  // Fixed values, overridable for tests.
  int pinnedPort = kMcpGatewayPort;
  McpTimings timings;
  // The server's bounds (connection cap, idle and body limits); the read-header limit and
  // TLS come from the gateway.
  net::ServerOptions server;
  // Stdio servers: how their programs are found, and whether they run without the
  // service's privileges. Empty search path: the process's PATH and home.
  std::optional<SearchEnvironment> search;
  bool dropStdioPrivileges = true;
  platform::ProcessRunner* runner = nullptr;  // required: runs the stdio servers
  Clock* clock = nullptr;                    // null: the system clock
  const platform::Paths* paths = nullptr;    // null: the process's
};

}  // namespace cv::mcp
