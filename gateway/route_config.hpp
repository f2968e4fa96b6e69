#pragma once
// The gateway's routing configuration: named routes with their targets, rules and
// guardrails, as the feature block and the control server's route material give it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "guardrails/record.hpp"

namespace cv::gateway {

// The most routing JSON any parser here accepts (a feature block or a material reply).
inline constexpr size_t kRouteJsonLimit = 4u << 20;

// Retries after the first attempt never exceed this.
inline constexpr int kMaxRetries = 5;

enum class Backoff { Linear, Constant, Exponential };

struct RetryPolicy {
  int max = 0;                           // retries after the first attempt, 0..kMaxRetries
  Backoff backoff = Backoff::Exponential;
  int64_t delayMs = 0;                   // base delay, never negative
  bool operator==(const RetryPolicy&) const = default;
};

// Clamps `max` to 0..5, reads any backoff name other than "linear" and "constant" (empty
// included) as exponential, and counts a negative delay as 0.
RetryPolicy normalizeRetryPolicy(int64_t max, std::string_view backoff, int64_t delayMs);

struct RouteTarget {
  std::string type;      // "local" or "cloud" in any letter case; other types are skipped
  std::string provider;  // required for "cloud"
  std::string model;
  int64_t timeoutMs = 0;  // per-attempt limit; 0: the gateway's
  std::optional<RetryPolicy> retries;
};

struct Condition {
  std::string attr;
  std::string op;
  std::string key;  // header name or metadata key
  std::string value;
};

struct RouteRule {
  std::vector<Condition> when;  // all must hold; an empty list never matches
  std::vector<RouteTarget> targets;
};

// A route's guardrails; null when the route has none.
using GuardrailsPtr = std::shared_ptr<const cv::guardrails::Guardrails>;

struct NamedRoute {
  std::string strategy;  // kept, not used: targets are always tried in order
  std::vector<RouteTarget> targets;
  std::vector<RouteRule> rules;
  GuardrailsPtr guardrails;
};

inline constexpr std::string_view kDefaultAutoCloudModel = "gpt-4o-mini";

struct RouteConfig {
  std::map<std::string, NamedRoute> routes;
  std::string defaultRoute;
  std::string autoLocalModel;
  std::string autoCloudModel = std::string(kDefaultAutoCloudModel);
  int64_t timeoutSec = 0;  // per-attempt limit for targets without their own; 0: 300 s
};

struct CacheConfig {
  bool enabled = false;
  int64_t ttlSec = 0;
};

// The "config" object of the gateway's feature block; every key may be left out.
Result<RouteConfig> parseRouteConfig(std::string_view text);
Result<RouteConfig> routeConfigFromJson(const Json& object);
// The "routes" map alone (null reads as an empty map).
Result<std::map<std::string, NamedRoute>> namedRoutesFromJson(const Json& routes);
// A guardrails value: null or absent is none; anything but an object, or an object with a
// field of the wrong type, is an error.
Result<GuardrailsPtr> routeGuardrailsFromJson(const Json* value);

}  // namespace cv::gateway
