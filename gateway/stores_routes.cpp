/*
 * Holds the routing state that requests read while a background refresh replaces it. A refresh
 * fetches and parses first, works out the cache settings, and then swaps four fields under one
 * exclusive lock. Getters take the shared lock and return copies. Each getter locks by itself, so
 * two calls in a row may see different refreshes.
 */
#include "gateway/stores_routes.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/http.hpp"

namespace cv::gateway {

// Only the routes and the default are taken from initial; global guardrails start null and the
// cache starts off.
RouteStore::RouteStore(ControlSource source, bool hostedMode, const RouteConfig& initial)
    : source_(withClient(std::move(source))), hostedMode_(hostedMode), routes_(initial.routes),
      def_(initial.defaultRoute) {}

void RouteStore::refresh(const Context& ctx) {
  if (hostedMode_) return;
  auto body = fetchRefreshBody(ctx, source_,
                               "/api/ai-routes/material?device_id=" + net::urlEncodeQueryValue(source_.deviceId),
                               "route refresh", On404::Silent);
  if (!body) return;
  auto material = parseRouteMaterial(*body);
  if (!material) {
    CV_LOG("[gateway] route refresh decode: {}", material.error());
    return;
  }
  // Starts as off with a zero ttl. Enabled with ttl_sec 90 gives a 90 s cache; ttl_sec 0, or a
  // reply without "cache", turns it off even if it was on.
  CacheSettings cache;
  if (material->cache && material->cache->enabled && material->cache->ttlSec > 0)
    cache = {true, std::chrono::seconds(material->cache->ttlSec)};
  // The count and the default are copied now because the swap below moves both out of material.
  size_t before, after = material->routes.size();
  std::string def = material->defaultRoute;
  {
    // One lock covers all four fields, so no reader can find new routes beside an old default
    // within a single locked read.
    std::unique_lock lock(mu_);
    before = routes_.size();
    routes_ = std::move(material->routes);
    def_ = std::move(material->defaultRoute);
    guards_ = std::move(material->guardrails);
    cache_ = cache;
  }
  if (before != after) CV_LOG("[gateway] routes loaded: {} (default={})", after, goQuote(def));
}

std::optional<NamedRoute> RouteStore::route(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(name);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

GuardrailsPtr RouteStore::guardrailsFor(const std::string& name) const {
  std::shared_lock lock(mu_);
  // A route without its own guardrails and a name that is not in the map both fall through to the
  // global ones.
  if (auto it = routes_.find(name); it != routes_.end() && it->second.guardrails) return it->second.guardrails;
  return guards_;
}

CacheSettings RouteStore::cacheSettings() const {
  std::shared_lock lock(mu_);
  return cache_;
}

std::vector<std::string> RouteStore::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, route] : routes_) out.push_back(name);
  return out;
}

std::string RouteStore::defaultRoute() const {
  std::shared_lock lock(mu_);
  return def_;
}

}  // namespace cv::gateway
