#pragma once
// The control server's routing material: the user's online AI servers, the cloud provider
// keys, and the route material. Each parser refuses a reply past kRouteJsonLimit.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "gateway/route_config.hpp"

namespace cv::gateway {

// One AI node server of the user.
struct AIServerTarget {
  std::string deviceId;
  std::string deviceName;
  std::string backend;
  std::string meshUrl;     // base URL on the mesh, without a path
  std::string certSha256;  // the pinned certificate fingerprint
  std::vector<ai::ModelInfo> models;
};

// One cloud provider.
struct CloudConfig {
  std::string key;
  std::string baseUrl;    // the API base including its version path, such as ".../v1"
  std::string authStyle;  // "api_key_header": an "api-key" header; else a bearer token
  std::string pathStyle;  // "azure": deployment URLs
  std::string apiVersion; // the Azure "api-version" query value
};

struct RouteMaterial {
  std::map<std::string, NamedRoute> routes;
  std::string defaultRoute;
  GuardrailsPtr guardrails;
  std::optional<CacheConfig> cache;
};

// {"servers": [...]}
Result<std::vector<AIServerTarget>> parseServers(std::string_view body);
// {"providers": {name: {...}}}, all of them (the key store keeps the usable ones).
Result<std::map<std::string, CloudConfig>> parseKeyMaterial(std::string_view body);
// {"routes", "default", "guardrails", "cache"}
Result<RouteMaterial> parseRouteMaterial(std::string_view body);

}  // namespace cv::gateway
