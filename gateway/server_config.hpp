#pragma once
// The start parameters of the AI gateway.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "gateway/allowance.hpp"
#include "gateway/gateway_mode.hpp"
#include "hosted/live_servers.hpp"
#include "gateway/route_config.hpp"
#include "gateway/status.hpp"
#include "gateway/tunnel_hub.hpp"
#include "gateway/usage.hpp"
#include "guardrails/model_checks.hpp"
#include "hosted/auth.hpp"
#include "platform/paths.hpp"

namespace cv::gateway {

inline constexpr int kGatewayPort = 36140;
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

struct GatewayConfig {
  std::string userId;    // only this user's tokens and keys are served
  std::string deviceId;  // goes into usage records
  GatewayMode mode = GatewayMode::Device;
  std::string meshIp;   // goes into the certificate
  std::string baseUrl;  // the control server
  std::string token;    // the device token
  // Passes authentication without a user check or key scope; empty turns it off.
  std::string serviceToken;
  std::string moderationKey;
  std::string moderationProxyUrl;
  std::string stateDir;  // TLS files; empty: defaultGatewayStatePath()
  RouteConfig route;     // the routing configuration of the feature block
  std::shared_ptr<hosted::AuthValidator> authValidator;    // required
  std::shared_ptr<GatewayStatusReporter> statusReporter;   // none: no heartbeat
  std::shared_ptr<UsageReporter> usageReporter;            // none: no metering
  std::shared_ptr<AllowanceGate> allowanceGate;            // none: no spending check
  std::shared_ptr<TunnelHub> tunnelHub;                    // hosted mode: AI servers behind reverse tunnels
  // Where the running gateway lists its actual port and certificate; null: nowhere.
  hosted::LiveServers* liveServers = nullptr;

  // Fixed values, overridable for tests.
  std::string listenHost = "0.0.0.0";
  int pinnedPort = kGatewayPort;
  Duration readHeaderTimeout = std::chrono::seconds(15);
  Duration heartbeatPeriod = std::chrono::seconds(60);
  Duration shutdownGrace = std::chrono::seconds(5);
  // Plain inference requests are forwarded on the server's event loop (GatewayRoutes::
  // planOnLoop); false: every request takes a handler thread.
  bool forwardOnLoop = true;
  // Where the moderation key is used, and each guard model call's limit.
  std::string openAiBaseUrl = std::string(kOpenAiBaseUrl);
  Duration classifierLimit = cv::guardrails::kClassifierLimit;
  Clock* clock = nullptr;                    // null: the system clock
  const platform::Paths* paths = nullptr;   // null: the process's
};

}  // namespace cv::gateway
