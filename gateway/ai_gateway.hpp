#pragma once
// The AI gateway put together: the router built from the configuration (its stores, the
// breaker and the shared cloud client), the inference pipeline with its response cache, and
// the HTTPS server that serves them. What the feature manager runs.
#include <memory>

#include "gateway/guardrail_steps.hpp"
#include "gateway/pipeline.hpp"
#include "gateway/route_router.hpp"
#include "gateway/server.hpp"

namespace cv::gateway {

// What the configuration does not hold. Every member may stay empty.
struct AiGatewayParts {
  std::shared_ptr<GuardrailSteps> guardrails;   // none: GatewayGuardrails with the gateway's classifier
  std::shared_ptr<net::Client> controlClient;   // none: the router's own, with a 10 s limit
  net::ClientOptions cloudClient;               // base of the shared cloud client (extra roots)
};

// The router's settings from the gateway's: user, device, control server, device token,
// mode, routes, tunnel hub and clock.
RouterSettings routerSettingsFor(const GatewayConfig& cfg, const AiGatewayParts& parts = {});

class AiGateway {
 public:
  // Builds the router and the pipeline, makes the certificate and starts listening
  // (nothing is served yet). Fails as Gateway::start does.
  static Result<std::unique_ptr<AiGateway>> start(const Context& ctx, GatewayConfig cfg, AiGatewayParts parts = {});
  // Runs the refresh loops and the heartbeat and serves until the context ends.
  Status serve() { return server_->serve(); }

  int port() const { return server_->port(); }
  const std::string& certFingerprint() const { return server_->certFingerprint(); }
  GatewayRouter& router() { return *router_; }
  InferencePipeline& pipeline() { return *pipeline_; }
  // Fills the three stores once now (they are refreshed anyway while serving).
  void refreshNow(const Context& ctx);

 private:
  std::shared_ptr<GatewayRouter> router_;
  std::shared_ptr<InferencePipeline> pipeline_;
  std::unique_ptr<Gateway> server_;
};

// Starts the gateway and serves until `ctx` ends (no error) or it fails.
Status runAiGateway(const Context& ctx, GatewayConfig cfg, AiGatewayParts parts = {});

}  // namespace cv::gateway
