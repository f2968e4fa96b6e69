#include "gateway/route_router.hpp"

#include "gateway/target_cloud.hpp"
#include "gateway/target_local.hpp"
#include "gateway/target_tunnel.hpp"

namespace cv::gateway {
namespace {

ControlSource sourceOf(const RouterSettings& s) {
  ControlSource src;
  src.baseUrl = s.baseUrl;
  src.token = s.token;
  src.deviceId = s.deviceId;
  src.client = s.controlClient;
  src.limit = s.controlLimit;
  src.clock = s.clock;
  return withClient(std::move(src));
}

}  // namespace

GatewayRouter::GatewayRouter(RouterSettings settings)
    : cfg_(std::move(settings)), targets_(sourceOf(cfg_)), keys_(sourceOf(cfg_)),
      routes_(sourceOf(cfg_), cfg_.hostedMode, cfg_.route), breaker_(*cfg_.clock),
      cloud_(std::make_shared<net::Client>(cloudClientOptions(cfg_.cloudClient))) {}

Result<TargetReply> GatewayRouter::runTarget(const Context& ctx, const std::string& path, const std::string& body,
                                             const Candidate& candidate, const std::string& callerToken) const {
  return gateway::runTarget(ctx, path, body, candidate, callerToken, AttemptLimits{cfg_.route.timeoutSec, cfg_.clock});
}

void GatewayRouter::runTargetRefresh(const Context& ctx, Duration period) {
  refreshLoop(ctx, period, [this](const Context& c) { targets_.refresh(c); }, *cfg_.clock);
}

void GatewayRouter::runKeyRefresh(const Context& ctx, Duration period) {
  refreshLoop(ctx, period, [this](const Context& c) { keys_.refresh(c); }, *cfg_.clock);
}

void GatewayRouter::runRouteRefresh(const Context& ctx, Duration period) {
  refreshLoop(ctx, period, [this](const Context& c) { routes_.refresh(c); }, *cfg_.clock);
}

std::optional<Candidate> GatewayRouter::localFor(const std::string& model, const std::string& targetDevice) const {
  return cfg_.hostedMode ? tunnelFor(model, targetDevice) : meshCandidate(model);
}

std::optional<Candidate> GatewayRouter::meshCandidate(const std::string& model) const {
  auto server = targets_.serverFor(model);
  if (!server) return std::nullopt;
  return localCandidate(*server, model, targets_.clientFor(server->certSha256), {cfg_.deviceId, cfg_.token});
}

std::optional<Candidate> GatewayRouter::tunnelFor(const std::string& model, const std::string& targetDevice) const {
  if (!cfg_.tunnelHub || cfg_.userId.empty()) return std::nullopt;
  if (!targetDevice.empty()) {
    auto tripper = cfg_.tunnelHub->forDevice(cfg_.userId, targetDevice);
    if (!tripper) return std::nullopt;
    return tunnelCandidate(targetDevice, std::move(tripper), model);
  }
  auto any = cfg_.tunnelHub->anyDevice(cfg_.userId);
  if (!any || !any->tripper) return std::nullopt;
  return tunnelCandidate(any->deviceId, std::move(any->tripper), model);
}

Result<std::optional<Candidate>> GatewayRouter::cloudFor(const std::string& spec) const {
  std::string provider = "openai", model = spec;
  if (auto slash = spec.find('/'); slash != std::string::npos) {
    provider = spec.substr(0, slash);
    model = spec.substr(slash + 1);
  }
  auto cfg = keys_.get(provider);
  if (!cfg) return std::optional<Candidate>();
  auto c = cloudCandidate(provider, *cfg, model, cloud_);
  if (!c) return fail(c.error());
  return std::optional<Candidate>(std::move(*c));
}

}  // namespace cv::gateway
