#pragma once
// The A2A gateway's HTTPS server: the pinned port, the certificate the gateways share,
// authentication (service token, scoped gateway keys, user tokens), "/health", the agent
// requests under "/a2a/", the agent list's refresh and the status heartbeat.
#include <atomic>
#include <memory>
#include <string>

#include "a2a/agent_requests.hpp"
#include "a2a/agent_store.hpp"
#include "a2a/config.hpp"
#include "base/context.hpp"
#include "net/server.hpp"

namespace cv::a2a {

class A2AGateway {
 public:
  // Makes the certificate and starts listening (nothing is served yet). Fails with
  // "a2a gateway: AuthValidator required", "tls cert: ..." or "listen: ...".
  static Result<std::unique_ptr<A2AGateway>> start(const Context& ctx, A2AConfig cfg);
  ~A2AGateway();
  // Runs the agent refresh and the heartbeat and serves until the context ends (no error)
  // or serving fails.
  Status serve();

  int port() const { return port_.load(); }
  const std::string& certFingerprint() const { return certFP_; }
  AgentStore& store() { return *store_; }
  // What the heartbeat sends.
  gateway::GatewayStatusUpdate statusUpdate() const;

 private:
  A2AGateway(const Context& ctx, A2AConfig cfg);
  net::Handler handler();
  void handleHealth(net::ResponseWriter& w);
  void setGuardrails(std::optional<guardrails::Guardrails> g);

  Context ctx_;
  A2AConfig cfg_;
  Clock& clock_;
  TimePoint started_;
  std::atomic<int> port_{0};
  std::string certFP_;
  std::atomic<std::shared_ptr<const guardrails::Guardrails>> guard_;  // gateway-wide, null: none
  std::unique_ptr<AgentStore> store_;
  std::unique_ptr<AgentRequests> requests_;
  std::unique_ptr<net::Server> http_;
};

// Builds and runs the gateway until `ctx` ends (no error) or it fails.
Status runA2AGateway(const Context& ctx, A2AConfig cfg);

// The "/health" reply. In gateway_json.cpp.
std::string a2aHealthJson(size_t agents, int64_t uptimeSec);

}  // namespace cv::a2a
