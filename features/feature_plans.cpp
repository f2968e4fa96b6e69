/*
 * Translates feature blocks and the registration they came with into run plans for the feature
 * managers. A planner first decides whether the block is on, then gives the fields that force a
 * restart, the start line and a run function. That function carries its own copies of the block
 * and registration and builds the server's configuration when it is called, so a run keeps the
 * token and addresses it started with. Whatever must reach a running server therefore has to be
 * among the compared fields.
 */
#include "features/feature_plans.hpp"

#include <fmt/format.h>

#include "a2a/gateway.hpp"
#include "base/text.hpp"
#include "gateway/ai_gateway.hpp"
#include "gateway/allowance.hpp"
#include "gateway/auth_validator.hpp"
#include "gateway/status.hpp"
#include "gateway/usage.hpp"
#include "hosted/control_plane_validator.hpp"
#include "mcp/gateway.hpp"
#include "storage/control_plane.hpp"

namespace cv::features {

namespace {

// Every call makes a new client, so callers share neither its timeout nor any state it holds.
std::shared_ptr<net::Client> clientWithin(Duration limit) {
  net::ClientOptions opts;
  opts.timeout = limit;
  return std::make_shared<net::Client>(opts);
}

std::shared_ptr<hosted::ControlPlaneValidator> userTokenValidator(const std::string& controlUrl) {
  return std::make_shared<hosted::ControlPlaneValidator>(controlUrl, clientWithin(kControlCallTimeout));
}

// The token is fixed when the reporter is made. For the gateways a new token also changes the
// compared fields, so the restart brings a reporter with the new one.
std::shared_ptr<gateway::GatewayControlStatus> gatewayStatusFor(const mesh::MeshMyGatewayBlock& b,
                                                                const mesh::FeatureContext& f, std::string path) {
  return std::make_shared<gateway::GatewayControlStatus>(gateway::gatewayStatus(
      hosted::StatusTarget{f.controlUrl, b.deviceId, f.token, clientWithin(kControlCallTimeout)}, std::move(path)));
}

// The three gateways' shared fields (user, device, mesh IP, control server, token and the
// key validator with its user-token fallback, status and usage reporters).
template <class Config>
void fillGatewayBasics(Config& cfg, const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f,
                       const HostedDeps& deps, std::string statusPath) {
  // Config may be any type with these member names; no common base is needed. Fields that only one
  // gateway has, and the pinned ports, are set by the callers afterwards.
  cfg.userId = b.userId;
  cfg.deviceId = b.deviceId;
  cfg.meshIp = f.meshIp;
  cfg.baseUrl = f.controlUrl;
  cfg.token = f.token;
  cfg.stateDir = deps.gatewayStateDir;
  cfg.listenHost = deps.listenHost;
  cfg.liveServers = deps.liveServers;
  gateway::GatewayAuthOptions auth;
  auth.baseUrl = f.controlUrl;
  // Both validators ask the same control server, but each gets its own client with the same time
  // limit.
  auth.fallback = userTokenValidator(f.controlUrl);
  auth.client = clientWithin(kControlCallTimeout);
  cfg.authValidator = std::make_shared<gateway::GatewayAuthValidator>(std::move(auth));
  cfg.statusReporter = gatewayStatusFor(b, f, std::move(statusPath));
  gateway::UsageReporterOptions usage;
  usage.baseUrl = f.controlUrl;
  usage.authToken = f.token;
  usage.sendTimeout = kUsageSendTimeout;
  cfg.usageReporter = std::make_shared<gateway::HttpUsageReporter>(std::move(usage));
}

// A gateway run that failed is reported as the record's last error, under a short limit;
// the report's own outcome does not matter.
std::function<void(const Error&)> reportGatewayFailure(std::shared_ptr<gateway::GatewayStatusReporter> reporter) {
  // The closure shares ownership of the reporter, so it is still there when the run has ended. It
  // starts from a background context because the run's own may already be cancelled. The limit
  // matters to the manager too: runEnded waits for this call before it marks the run finished, so
  // a silent control server would otherwise leave the slot looking busy.
  return [reporter = std::move(reporter)](const Error& err) {
    gateway::GatewayStatusUpdate update;
    update.lastError = err.message();
    (void)reporter->report(Context::background().withTimeout(kFailureReportLimit), update);
  };
}

std::string gatewayStartLine(std::string_view tag, const mesh::FeatureContext& f) {
  return fmt::format("[{}] toggle on — mesh_ip={}", tag, f.meshIp);
}

// An absent block and a disabled one are treated alike: both mean off.
bool isOn(const std::optional<mesh::MeshMyGatewayBlock>& b) { return b && b->enabled; }

}  // namespace

// The tag has to be the one used in the start line too, so that all lines of a feature share a
// prefix: "storage" gives "[storage] config changed — restarting". Failure logging keeps its
// default, which is on.
FeatureLines toggleLines(const std::string& tag) {
  return FeatureLines{.tag = tag,
                      .restartLine = "[" + tag + "] config changed — restarting",
                      .stopLine = "[" + tag + "] toggle off — stopping"};
}

// Failure logging is off, and the run made by tunnelPlanner returns success whatever happened, so
// a tunnel that ends by itself leaves no failure line.
FeatureLines tunnelLines() {
  return FeatureLines{.tag = "tunnel",
                      .restartLine = "[tunnel] directive changed — restarting",
                      .stopLine = "[tunnel] directive off — stopping",
                      .logRunFailure = false};
}

// The token is included because the gateway configuration copies it into several clients; a new
// token can reach them only through a restart. The vectors are compared position by position, so
// the order must stay the same between calls.
std::vector<std::string> agentGatewayCompared(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f) {
  return {b.userId, b.deviceId, f.meshIp, f.controlUrl, f.token};
}

// Adds the routing text to the shared fields, trimmed just as aiGatewayConfig trims it. A change
// in surrounding blanks restarts nothing, and an absent, empty or blank config all compare equal.
std::vector<std::string> aiGatewayCompared(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f) {
  auto compared = agentGatewayCompared(b, f);
  compared.emplace_back(trimSpace(b.config.value_or("")));
  return compared;
}

// The token and control URL are not compared, so a change in those alone leaves a running node as
// it is. A missing size limit compares as "0", the same as an explicit 0.
std::vector<std::string> storageCompared(const mesh::MeshMyStorage& b, const mesh::FeatureContext& f) {
  return {b.userId, b.deviceId, b.path, std::to_string(b.maxBytes.value_or(0)), f.meshIp};
}

std::optional<TunnelDirective> tunnelDirective(const std::optional<mesh::MeshMyTunnel>& b,
                                               const mesh::FeatureContext& f) {
  // A missing URL or token counts as off, just like a disabled block, so a running tunnel is
  // stopped when either becomes empty.
  if (!b || !b->enabled || b->url.empty() || f.token.empty()) return std::nullopt;
  // The default address is filled in here, before the comparison. A block that leaves it empty and
  // one that spells out the same default give equal plans, so switching between them restarts
  // nothing.
  return TunnelDirective{.url = b->url,
                         .deviceId = b->deviceId,
                         .localAiUrl = b->ollamaUrl.empty() ? std::string(kDefaultLocalAiUrl) : b->ollamaUrl,
                         .token = f.token};
}

gateway::GatewayConfig aiGatewayConfig(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f,
                                       const HostedDeps& deps) {
  gateway::GatewayConfig cfg;
  fillGatewayBasics(cfg, b, f, deps, std::string(gateway::kAIGatewayStatusPath));
  // Without a pinned port the configuration keeps its own default.
  if (deps.aiGatewayPort) cfg.pinnedPort = *deps.aiGatewayPort;
  // Routing that does not decode leaves the gateway with none, as if the block had none.
  const std::string config = b.config.value_or("");
  // Blank text skips the parser and leaves the default route in place.
  auto text = trimSpace(config);
  if (!text.empty())
    if (auto route = gateway::parseRouteConfig(text)) cfg.route = std::move(*route);
  // The allowance calls get their own, shorter limit than the other control calls.
  gateway::AllowanceOptions allowance;
  allowance.baseUrl = f.controlUrl;
  allowance.authToken = f.token;
  allowance.callTimeout = kAllowanceCallTimeout;
  cfg.allowanceGate = std::make_shared<gateway::HttpAllowanceGate>(std::move(allowance));
  return cfg;
}

mcp::McpConfig mcpGatewayConfig(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f,
                                const HostedDeps& deps) {
  mcp::McpConfig cfg;
  fillGatewayBasics(cfg, b, f, deps, "mcp-gateway-status");
  // The registration token is set twice: fillGatewayBasics has already stored it as token, and
  // this gateway also has a separate serviceToken.
  cfg.serviceToken = f.token;
  // The runner and paths are borrowed pointers from HostedDeps, so what they point to must outlive
  // the run.
  cfg.runner = deps.runner;
  cfg.paths = deps.paths;
  if (deps.mcpGatewayPort) cfg.pinnedPort = *deps.mcpGatewayPort;
  return cfg;
}

a2a::A2AConfig a2aGatewayConfig(const mesh::MeshMyGatewayBlock& b, const mesh::FeatureContext& f,
                                const HostedDeps& deps) {
  a2a::A2AConfig cfg;
  fillGatewayBasics(cfg, b, f, deps, "a2a-gateway-status");
  cfg.serviceToken = f.token;
  if (deps.a2aGatewayPort) cfg.pinnedPort = *deps.a2aGatewayPort;
  return cfg;
}

// Storage does not go through fillGatewayBasics: it validates user tokens directly, without the
// gateways' key validator, and has its own status reporter.
storage::Config storageConfig(const mesh::MeshMyStorage& b, const mesh::FeatureContext& f, const HostedDeps& deps) {
  storage::Config cfg;
  cfg.userId = b.userId;
  cfg.deviceId = b.deviceId;
  cfg.meshIp = f.meshIp;
  cfg.root = b.path;
  // A missing limit becomes 0 here, in storageCompared and in the start line; the three must
  // agree, or the log and the restart rule would not match the running node.
  cfg.maxBytes = b.maxBytes.value_or(0);
  cfg.authValidator = userTokenValidator(f.controlUrl);
  cfg.statusReporter = std::make_shared<storage::ControlPlaneStatus>(
      storage::storageStatus(f.controlUrl, b.deviceId, f.token, clientWithin(kControlCallTimeout)));
  cfg.peerProvider =
      std::make_shared<storage::ControlPlanePeerProvider>(f.controlUrl, f.token, clientWithin(kControlCallTimeout));
  cfg.allowReplicateOnMetered = false;
  cfg.listenHost = deps.listenHost;
  if (deps.storagePort) cfg.port = *deps.storagePort;
  return cfg;
}

// Each planner builds the configuration (and so the clients) only when a run starts, so
// every start begins with empty caches and an unchanged block builds nothing.
GatewayPlanner aiGatewayPlanner(HostedDeps deps) {
  // The planner outlives this call and is used for every later registration, so it holds its own
  // deps. The block and registration are references valid only during the call, which is why run
  // copies both.
  return [deps](const std::optional<mesh::MeshMyGatewayBlock>& b, const mesh::FeatureContext& f) -> std::optional<RunPlan> {
    if (!isOn(b)) return std::nullopt;
    // Made while planning, apart from the reporter inside the run's configuration, so a failure
    // can be reported after the run has returned and its configuration is gone.
    auto reporter = gatewayStatusFor(*b, f, std::string(gateway::kAIGatewayStatusPath));
    return RunPlan{.compared = aiGatewayCompared(*b, f),
                   .run = [deps, block = *b, f](const Context& ctx) {
                     return gateway::runAiGateway(ctx, aiGatewayConfig(block, f, deps));
                   },
                   .startLine = gatewayStartLine("gateway", f),
                   .reportFailure = reportGatewayFailure(std::move(reporter))};
  };
}

GatewayPlanner mcpGatewayPlanner(HostedDeps deps) {
  return [deps](const std::optional<mesh::MeshMyGatewayBlock>& b, const mesh::FeatureContext& f) -> std::optional<RunPlan> {
    if (!isOn(b)) return std::nullopt;
    // Uses the shared fields only, so an edit of the block's config text does not restart this
    // gateway as it does the AI gateway.
    return RunPlan{.compared = agentGatewayCompared(*b, f),
                   .run = [deps, block = *b, f](const Context& ctx) {
                     return mcp::runMcpGateway(ctx, mcpGatewayConfig(block, f, deps));
                   },
                   .startLine = gatewayStartLine("mcp-gateway", f),
                   .reportFailure = reportGatewayFailure(gatewayStatusFor(*b, f, "mcp-gateway-status"))};
  };
}

GatewayPlanner a2aGatewayPlanner(HostedDeps deps) {
  return [deps](const std::optional<mesh::MeshMyGatewayBlock>& b, const mesh::FeatureContext& f) -> std::optional<RunPlan> {
    if (!isOn(b)) return std::nullopt;
    // As with the MCP gateway, the block's config text plays no part in the restart decision.
    return RunPlan{.compared = agentGatewayCompared(*b, f),
                   .run = [deps, block = *b, f](const Context& ctx) {
                     return a2a::runA2AGateway(ctx, a2aGatewayConfig(block, f, deps));
                   },
                   .startLine = gatewayStartLine("a2a-gateway", f),
                   .reportFailure = reportGatewayFailure(gatewayStatusFor(*b, f, "a2a-gateway-status"))};
  };
}

FeatureManager<mesh::MeshMyStorage>::Planner storagePlanner(HostedDeps deps) {
  return [deps](const std::optional<mesh::MeshMyStorage>& b, const mesh::FeatureContext& f) -> std::optional<RunPlan> {
    if (!b || !b->enabled) return std::nullopt;
    // With no failure callback, a storage run that ends with an error is logged by the manager but
    // not passed on through the plan.
    return RunPlan{.compared = storageCompared(*b, f),
                   .run = [deps, block = *b, f](const Context& ctx) {
                     return storage::run(ctx, storageConfig(block, f, deps));
                   },
                   .startLine = fmt::format("[storage] toggle on — root={} max_bytes={}", goQuote(b->path),
                                            b->maxBytes.value_or(0)),
                   .reportFailure = {}};
  };
}

// The given function must not be empty, since calling an empty std::function throws. It is
// expected to block until its context ends; returning early ends the run.
FeatureManager<mesh::MeshMyTunnel>::Planner tunnelPlanner(TunnelRun run) {
  return [run](const std::optional<mesh::MeshMyTunnel>& b, const mesh::FeatureContext& f) -> std::optional<RunPlan> {
    auto directive = tunnelDirective(b, f);
    if (!directive) return std::nullopt;
    // The token is part of the directive but not of the compared fields, so a new token alone does
    // not break a live tunnel; it is used from the next start on.
    return RunPlan{.compared = {directive->url, directive->deviceId, directive->localAiUrl},
                   .run = [run, d = *directive](const Context& ctx) -> Status {
                     // The tunnel function returns nothing, so the run always ends with success
                     // and the manager never sees an error from it.
                     run(ctx, d);
                     return {};
                   },
                   .startLine = fmt::format("[tunnel] connecting to {} (local AI {}, +mcp/a2a gateways)",
                                            directive->url, directive->localAiUrl),
                   .reportFailure = {}};
  };
}

}  // namespace cv::features
