/*
 * Turns routing JSON into the gateway's configuration structs by descent: text is parsed into an
 * object, and each level (config, route, rule, target, condition, retry policy) is read by its own
 * function, which calls those for the level below. The first error ends the whole read, so a
 * caller gets a complete result or an error and no half-filled config. Absent and null keys leave
 * the struct's initial value in place. Names such as a target's type or a condition's op are
 * stored as written, so a misspelt one passes here and shows its effect when a request is routed.
 */
#include "gateway/route_config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text.hpp"
#include "gateway/route_json_fields.hpp"

namespace cv::gateway {
namespace {

Result<RetryPolicy> retryPolicyFromJson(const Json& v) {
  if (!v.is_object()) return fail("retries: want an object");
  int64_t max = 0, delayMs = 0;
  std::string backoff;
  if (auto st = readInt(v, "max", max); !st) return failWrap("retries", st.error());
  if (auto st = readString(v, "backoff", backoff); !st) return failWrap("retries", st.error());
  if (auto st = readInt(v, "delay_ms", delayMs); !st) return failWrap("retries", st.error());
  // An absent backoff is still the empty string here and becomes exponential. So {"retries": {}}
  // gives a set policy with max 0, which is not the same as a target whose policy is unset.
  return normalizeRetryPolicy(max, backoff, delayMs);
}

Result<RouteTarget> targetFromJson(const Json& v) {
  if (!v.is_object()) return fail("target: want an object");
  RouteTarget t;
  // Each pair holds a pointer to a field of t, so the loop writes straight into the struct and one
  // error path serves the three keys.
  for (auto [key, field] : {std::pair{"type", &t.type}, {"provider", &t.provider}, {"model", &t.model}})
    if (auto st = readString(v, key, *field); !st) return failWrap("target", st.error());
  // A negative number is accepted and kept; expandRoute applies a timeout only when it is above 0,
  // so -1 acts like 0.
  if (auto st = readInt(v, "timeout_ms", t.timeoutMs); !st) return failWrap("target", st.error());
  if (const Json* r = member(v, "retries")) {
    auto policy = retryPolicyFromJson(*r);
    if (!policy) return failWrap("target", policy.error());
    t.retries = *policy;
  }
  return t;
}

Result<std::vector<RouteTarget>> targetsFromJson(const Json* v) {
  std::vector<RouteTarget> out;
  // A missing list is no error. A route left without targets is refused when a request resolves to
  // it, not when the config is read.
  if (!v) return out;
  if (!v->is_array()) return fail("targets: want a list");
  for (const auto& item : *v) {
    auto t = targetFromJson(item);
    // The error moves into a Result of another type and gets no prefix here, because
    // targetFromJson has already named the target.
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<Condition> conditionFromJson(const Json& v) {
  if (!v.is_object()) return fail("condition: want an object");
  Condition c;
  for (auto [key, field] : {std::pair{"attr", &c.attr}, {"op", &c.op}, {"key", &c.key}, {"value", &c.value}})
    if (auto st = readString(v, key, *field); !st) return failWrap("condition", st.error());
  return c;
}

Result<RouteRule> ruleFromJson(const Json& v) {
  if (!v.is_object()) return fail("rule: want an object");
  RouteRule rule;
  // Without "when" the rule keeps an empty condition list, which ruleHolds treats as no match.
  if (const Json* when = member(v, "when")) {
    if (!when->is_array()) return fail("rule: when: want a list");
    for (const auto& item : *when) {
      auto c = conditionFromJson(item);
      if (!c) return failWrap("rule", c.error());
      rule.when.push_back(std::move(*c));
    }
  }
  auto targets = targetsFromJson(member(v, "targets"));
  if (!targets) return failWrap("rule", targets.error());
  rule.targets = std::move(*targets);
  return rule;
}

Result<NamedRoute> namedRouteFromJson(const Json& v) {
  if (!v.is_object()) return fail("want an object");
  NamedRoute route;
  if (auto st = readString(v, "strategy", route.strategy); !st) return fail(st.error());
  auto targets = targetsFromJson(member(v, "targets"));
  if (!targets) return fail(targets.error());
  route.targets = std::move(*targets);
  if (const Json* rules = member(v, "rules")) {
    if (!rules->is_array()) return fail("rules: want a list");
    for (const auto& item : *rules) {
      auto rule = ruleFromJson(item);
      if (!rule) return fail(rule.error());
      route.rules.push_back(std::move(*rule));
    }
  }
  auto guards = routeGuardrailsFromJson(member(v, "guardrails"));
  if (!guards) return fail(guards.error());
  route.guardrails = std::move(*guards);
  return route;
}

}  // namespace

RetryPolicy normalizeRetryPolicy(int64_t max, std::string_view backoff, int64_t delayMs) {
  RetryPolicy p;
  // Clamping happens in 64 bits, before the narrowing. INT64_MAX gives 5 this way; cast to int
  // first it would become -1 and end up as 0.
  p.max = static_cast<int>(std::clamp<int64_t>(max, 0, kMaxRetries));
  // The comparison is case-sensitive, so "Linear" reads as exponential, while expandRoute accepts
  // a target type in any letter case.
  if (backoff == "linear") p.backoff = Backoff::Linear;
  else if (backoff == "constant") p.backoff = Backoff::Constant;
  else p.backoff = Backoff::Exponential;
  p.delayMs = std::max<int64_t>(delayMs, 0);
  return p;
}

Result<GuardrailsPtr> routeGuardrailsFromJson(const Json* value) {
  // Callers that pass the result of member have null filtered out already; the second test serves
  // those that hand over a raw JSON value.
  if (!value || value->is_null()) return GuardrailsPtr{};
  if (!value->is_object()) return fail("guardrails: want an object");
  auto parsed = cv::guardrails::guardrailsFromJson(*value);
  if (!parsed) return fail(parsed.error());
  // The record is shared and const, so copies of a NamedRoute point at one set of guardrails and
  // none can change it for the others.
  return std::make_shared<const cv::guardrails::Guardrails>(std::move(*parsed));
}

Result<std::map<std::string, NamedRoute>> namedRoutesFromJson(const Json& routes) {
  std::map<std::string, NamedRoute> out;
  if (routes.is_null()) return out;
  if (!routes.is_object()) return fail("routes: want an object");
  for (const auto& [name, value] : routes.items()) {
    auto route = namedRouteFromJson(value);
    // The quoted name tells which of several routes is wrong, since the errors from below do not
    // carry it.
    if (!route) return failWrap("route " + goQuote(name), route.error());
    out.emplace(name, std::move(*route));
  }
  return out;
}

Result<RouteConfig> routeConfigFromJson(const Json& object) {
  if (!object.is_object()) return fail("route config: want an object");
  RouteConfig cfg;
  if (const Json* routes = member(object, "routes")) {
    auto parsed = namedRoutesFromJson(*routes);
    if (!parsed) return fail(parsed.error());
    cfg.routes = std::move(*parsed);
  }
  if (auto st = readString(object, "default", cfg.defaultRoute); !st) return fail(st.error());
  if (auto st = readString(object, "auto_local_model", cfg.autoLocalModel); !st) return fail(st.error());
  if (auto st = readString(object, "auto_cloud_model", cfg.autoCloudModel); !st) return fail(st.error());
  // A missing key keeps the default that RouteConfig starts with; this line matters for an
  // explicit "", which readString stores over it.
  if (cfg.autoCloudModel.empty()) cfg.autoCloudModel = std::string(kDefaultAutoCloudModel);
  if (auto st = readInt(object, "timeout_sec", cfg.timeoutSec); !st) return fail(st.error());
  return cfg;
}

Result<RouteConfig> parseRouteConfig(std::string_view text) {
  // The size limit applies to this text entry point only. routeConfigFromJson takes JSON that is
  // already decoded and checks no size.
  auto doc = parseObject(text, kRouteJsonLimit);
  if (!doc) return failWrap("route config", doc.error());
  return routeConfigFromJson(*doc);
}

}  // namespace cv::gateway
