#pragma once
// What the MCP and A2A gateways are started with alike: whose they are, where the control
// server is, and the checks and reporters they share.
#include <memory>
#include <string>

#include "gateway/gateway_mode.hpp"
#include "gateway/status.hpp"
#include "gateway/usage.hpp"
#include "hosted/auth.hpp"
#include "hosted/live_servers.hpp"

namespace cv::gateway {

struct AgentGatewayConfig {
  std::string userId;    // only this user's tokens and keys are served
  std::string deviceId;  // material requests and usage records
  GatewayMode mode = GatewayMode::Device;
  std::string meshIp;   // goes into the certificate
  std::string baseUrl;  // the control server
  std::string token;    // the device token
  // Passes authentication without a user check and with no key scope; empty: off.
  std::string serviceToken;
  std::string stateDir;  // TLS files; empty: the gateways' shared state folder
  std::shared_ptr<hosted::AuthValidator> authValidator;    // required
  std::shared_ptr<GatewayStatusReporter> statusReporter;  // none: no heartbeat
  std::shared_ptr<UsageReporter> usageReporter;            // none: no metering
  std::string listenHost = "0.0.0.0";
  // Where the running gateway lists its actual port and certificate; null: nowhere.
  hosted::LiveServers* liveServers = nullptr;
};

}  // namespace cv::gateway
