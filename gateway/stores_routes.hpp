#pragma once
// The named routes, the default route, the global guardrails and the response-cache
// settings. They start from the feature block's routes and default; the first good
// refresh from the control server replaces them, all together.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gateway/stores_json.hpp"
#include "gateway/stores_refresh.hpp"

namespace cv::gateway {

struct CacheSettings {
  bool enabled = false;
  Duration ttl = Duration::zero();
};

class RouteStore {
 public:
  // A hosted gateway never fetches routes: it keeps those of its configuration.
  RouteStore(ControlSource source, bool hostedMode, const RouteConfig& initial);

  // GET /api/ai-routes/material?device_id=<id>; on any failure everything stays as it
  // was; a 404 is not logged, other failures are.
  void refresh(const Context& ctx);

  std::optional<NamedRoute> route(const std::string& name) const;
  // The route's own guardrails if it has any, else the global ones (possibly none).
  GuardrailsPtr guardrailsFor(const std::string& name) const;
  CacheSettings cacheSettings() const;
  std::vector<std::string> names() const;
  std::string defaultRoute() const;

 private:
  ControlSource source_;
  bool hostedMode_;
  mutable std::shared_mutex mu_;  // guards everything below
  std::map<std::string, NamedRoute> routes_;
  std::string def_;
  GuardrailsPtr guards_;
  CacheSettings cache_;
};

}  // namespace cv::gateway
