// GatewayRouter::resolve and expandRoute: from a requested model to the ordered candidates.
#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "gateway/route_conditions.hpp"
#include "gateway/route_router.hpp"

namespace cv::gateway {
namespace {

// The check for an empty list is needed because the loop alone would return true for it, and a
// rule without conditions would then catch every request.
bool ruleHolds(const RouteRule& rule, const RouteCtx& rc) {
  if (rule.when.empty()) return false;
  for (const auto& c : rule.when)
    if (!matchCondition(c, rc)) return false;
  return true;
}

}  // namespace

// Tries the readings of a model name in a fixed order: named route, "local/" prefix, "auto",
// provider prefix, then a bare name on a local server and at last at OpenAI. A route therefore
// hides a model of the same name. cloudFor has two ways to give nothing: an error, which ends the
// resolving, and an empty optional, which means no usable key.
Result<std::vector<Candidate>> GatewayRouter::resolve(const std::string& model, const RouteCtx* rc) const {
  const std::string targetDevice = rc ? std::string(trimSpace(rc->headerValue(kTargetDeviceHeader))) : std::string();

  std::string routeName = model;
  // If the default names no route, the lookup below fails and, as model is still "auto", the
  // branch for the auto models takes over.
  if (model == "auto") {
    if (auto def = routes_.defaultRoute(); !def.empty()) routeName = def;
  }
  // Once a route is found its outcome is final: an error from expandRoute is returned and the name
  // is not tried as a model.
  if (auto route = routes_.route(routeName)) return expandRoute(routeName, rc, *route);

  if (startsWith(model, "local/")) {
    std::string name = model.substr(6);
    if (auto c = localFor(name, targetDevice)) return std::vector<Candidate>{std::move(*c)};
    return fail("no online AI server has model " + goQuote(name));
  }

  if (model == "auto") {
    std::vector<Candidate> out;
    std::string localModel = cfg_.route.autoLocalModel.empty() ? targets_.defaultModel() : cfg_.route.autoLocalModel;
    if (!localModel.empty())
      if (auto c = localFor(localModel, targetDevice)) out.push_back(std::move(*c));
    std::string cloudModel =
        cfg_.route.autoCloudModel.empty() ? std::string(kDefaultAutoCloudModel) : cfg_.route.autoCloudModel;
    auto cloud = cloudFor(cloudModel);
    if (!cloud) return fail(cloud.error());
    if (*cloud) out.push_back(std::move(**cloud));
    if (out.empty()) return fail("\"auto\" needs an online AI server or a cloud key — neither is available");
    return out;
  }

  // Only the first slash splits, so "anthropic/claude-3/opus" has the provider "anthropic". A
  // leading slash names no provider, and "/x" goes on as a bare model name.
  if (auto slash = model.find('/'); slash != std::string::npos && slash > 0) {
    std::string provider = model.substr(0, slash);
    auto cloud = cloudFor(model);
    if (!cloud) return fail(cloud.error());
    if (!*cloud)
      return fail(fmt::format("no API key for provider {} — add one in the dashboard (model {})", goQuote(provider),
                              goQuote(model.substr(slash + 1))));
    return std::vector<Candidate>{std::move(**cloud)};
  }

  if (auto c = localFor(model, targetDevice)) return std::vector<Candidate>{std::move(*c)};
  auto cloud = cloudFor("openai/" + model);
  if (!cloud) return fail(cloud.error());
  if (*cloud) return std::vector<Candidate>{std::move(**cloud)};
  return fail(fmt::format("model {} not on any AI server and no cloud provider prefix — try \"<provider>/{}\"",
                          goQuote(model), model));
}

Result<std::vector<Candidate>> GatewayRouter::expandRoute(const std::string& name, const RouteCtx* rc,
                                                          const NamedRoute& route) const {
  const std::vector<RouteTarget>* targets = &route.targets;
  if (rc) {
    for (const auto& rule : route.rules) {
      if (!ruleHolds(rule, *rc)) continue;
      // A matching rule with no targets of its own keeps the route's list, yet still ends the
      // search, so later rules are not checked.
      if (!rule.targets.empty()) targets = &rule.targets;
      CV_LOG("[gateway] route {} matched conditional rule → {} target(s)", goQuote(name), targets->size());
      break;
    }
  }
  const std::string targetDevice = rc ? std::string(trimSpace(rc->headerValue(kTargetDeviceHeader))) : std::string();

  std::vector<Candidate> out;
  bool localSkippedHosted = false;
  for (const auto& t : *targets) {
    std::string type = toLower(t.type);
    std::optional<Candidate> found;
    if (type == "cloud") {
      if (t.provider.empty()) continue;
      auto cloud = cloudFor(t.provider + "/" + t.model);
      if (!cloud) return fail(cloud.error());
      found = std::move(*cloud);
    } else if (type == "local") {
      found = localFor(t.model, targetDevice);
      if (!found && cfg_.hostedMode) localSkippedHosted = true;
    }
    // A target that is unavailable or of an unknown type is passed over, so the remaining ones
    // keep their order. Only an error from cloudFor stops the whole route.
    if (!found) continue;
    // Without a positive timeout of its own the target leaves the candidate's value alone.
    if (t.timeoutMs > 0) found->timeout = std::chrono::milliseconds(t.timeoutMs);
    if (t.retries) found->retries = t.retries;
    out.push_back(std::move(*found));
  }
  if (!out.empty()) return out;
  // Reached only with no candidate at all. The flag picks the message that tells a hosted
  // gateway's user to add a cloud target, where the general one would speak of servers being
  // offline.
  if (localSkippedHosted)
    return fail(fmt::format("route {} resolved to local targets only, which this hosted gateway can't reach — add a "
                            "cloud target to the route",
                            goQuote(name)));
  return fail(fmt::format("route {} has no usable target right now (no matching AI server online, and no configured "
                          "provider key)",
                          goQuote(name)));
}

}  // namespace cv::gateway
