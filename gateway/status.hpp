#pragma once
// What a gateway reports to the control server every minute: its port, fingerprint, the
// providers it can reach and how many AI servers it knows. The AI, MCP and A2A gateways
// share this report and differ only in the record they PATCH.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hosted/status_reporter.hpp"

namespace cv::gateway {

struct GatewayStatusUpdate {
  int listenPort = 0;
  std::string certSha256;
  std::vector<std::string> providers;  // sorted
  int localServers = 0;
  std::string lastError;
};

using GatewayStatusReporter = hosted::StatusReporter<GatewayStatusUpdate>;
using GatewayControlStatus = hosted::ControlPlaneStatus<GatewayStatusUpdate>;

inline constexpr std::string_view kAIGatewayStatusPath = "ai-gateway-status";

// PATCH <base>/api/devices/<device>/<path> with the device token; an empty path is
// kAIGatewayStatusPath (the MCP and A2A gateways pass "mcp-gateway-status" and
// "a2a-gateway-status"). Anything but 200 fails with "<path> HTTP <status>: <body>".
GatewayControlStatus gatewayStatus(hosted::StatusTarget target, std::string path = {});

// The report's body: all five keys, always. In status_json.cpp.
std::string gatewayStatusJson(const GatewayStatusUpdate& update);

// The health reply of the AI gateway. In status_json.cpp.
std::string gatewayHealthJson(int localServers, const std::vector<std::string>& sortedProviders, int64_t uptimeSec);

}  // namespace cv::gateway
