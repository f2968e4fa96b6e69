/*
 * Assembles a gateway from its configuration in dependency order: the router, then the pipeline
 * that holds the router, then the server that holds the pipeline. Starting and serving are
 * separate steps, and runAiGateway lists the port and certificate between them. The pipeline and
 * the default guard classifier share the one router.
 */
#include "gateway/ai_gateway.hpp"

#include "gateway/gateway_guardrails.hpp"

namespace cv::gateway {

RouterSettings routerSettingsFor(const GatewayConfig& cfg, const AiGatewayParts& parts) {
  RouterSettings s;
  s.userId = cfg.userId;
  s.deviceId = cfg.deviceId;
  s.baseUrl = cfg.baseUrl;
  s.token = cfg.token;
  s.hostedMode = cfg.mode == GatewayMode::Hosted;
  s.route = cfg.route;
  s.tunnelHub = cfg.tunnelHub;
  s.clock = cfg.clock ? cfg.clock : &systemClock();
  s.controlClient = parts.controlClient;
  s.cloudClient = parts.cloudClient;
  return s;
}

Result<std::unique_ptr<AiGateway>> AiGateway::start(const Context& ctx, GatewayConfig cfg, AiGatewayParts parts) {
  std::unique_ptr<AiGateway> g(new AiGateway());
  g->router_ = std::make_shared<GatewayRouter>(routerSettingsFor(cfg, parts));
  PipelineSettings ps;
  ps.userId = cfg.userId;
  ps.deviceId = cfg.deviceId;
  ps.mode = cfg.mode;
  ps.usageReporter = cfg.usageReporter;
  ps.allowanceGate = cfg.allowanceGate;
  ps.guardrails = parts.guardrails;
  // The default classifier is given the router, so this has to come after router_ is set.
  if (!ps.guardrails) {
    GuardClassifierSettings gs;
    gs.moderationKey = cfg.moderationKey;
    gs.moderationProxyUrl = cfg.moderationProxyUrl;
    gs.deviceToken = cfg.token;
    gs.openAiBaseUrl = cfg.openAiBaseUrl;
    ps.guardrails = std::make_shared<GatewayGuardrails>(std::make_shared<GuardClassifier>(g->router_, std::move(gs)),
                                                        cfg.classifierLimit);
  }
  ps.clock = cfg.clock ? cfg.clock : &systemClock();
  g->pipeline_ = std::make_shared<InferencePipeline>(g->router_, std::move(ps));
  // cfg is moved away here, so whatever the router and pipeline need from it must be read above.
  auto server = Gateway::start(ctx, std::move(cfg), g->pipeline_);
  if (!server) return fail(server.error());
  g->server_ = std::move(*server);
  return g;
}

void AiGateway::refreshNow(const Context& ctx) {
  router_->targets().refresh(ctx);
  router_->keys().refresh(ctx);
  router_->routes().refresh(ctx);
}

Status runAiGateway(const Context& ctx, GatewayConfig cfg, AiGatewayParts parts) {
  // Read before cfg is moved into start.
  hosted::LiveServers* live = cfg.liveServers;
  auto g = AiGateway::start(ctx, std::move(cfg), std::move(parts));
  if (!g) return fail(g.error());
  // Held in a named variable so that it lives until serve returns; declared after g, it is
  // destroyed before the gateway.
  auto listing = hosted::LiveServers::publishIn(live, hosted::kLiveAiGateway, {(*g)->port(), (*g)->certFingerprint()});
  return (*g)->serve();
}

}  // namespace cv::gateway
