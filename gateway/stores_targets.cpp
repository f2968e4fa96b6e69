/*
 * Keeps the list of online servers and a separate map of pinned clients behind one lock. A refresh
 * replaces the list but leaves the clients alone, so a server that goes away and returns gets the
 * same client again. Lookups scan the list in order and hand out copies.
 */
#include "gateway/stores_targets.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "hosted/pinned.hpp"

namespace cv::gateway {

TargetCache::TargetCache(ControlSource source) : source_(withClient(std::move(source))) {}

void TargetCache::refresh(const Context& ctx) {
  // Unlike the key and route stores, a 404 is logged here.
  auto body = fetchRefreshBody(ctx, source_, "/api/ai-servers", "discovery", On404::Log);
  if (!body) return;
  auto servers = parseServers(*body);
  if (!servers) {
    CV_LOG("[gateway] discovery decode: {}", servers.error());
    return;
  }
  // Counted before the list is moved into the store.
  size_t before, after = servers->size();
  {
    std::unique_lock lock(mu_);
    before = servers_.size();
    servers_ = std::move(*servers);
  }
  if (before != after) CV_LOG("[gateway] discovery: {} AI server(s) online", after);
}

std::vector<AIServerTarget> TargetCache::snapshot() const {
  std::shared_lock lock(mu_);
  return servers_;
}

size_t TargetCache::count() const {
  std::shared_lock lock(mu_);
  return servers_.size();
}

std::optional<AIServerTarget> TargetCache::serverFor(std::string_view model) const {
  std::shared_lock lock(mu_);
  for (const auto& s : servers_)
    for (const auto& m : s.models)
      if (m.name == model) return s;
  return std::nullopt;
}

std::string TargetCache::defaultModel() const {
  std::shared_lock lock(mu_);
  for (const auto& s : servers_)
    if (!s.models.empty()) return s.models.front().name;
  return {};
}

std::shared_ptr<net::Client> TargetCache::clientFor(const std::string& fingerprint) {
  // Lowercasing makes "AB" and "ab" share one entry.
  std::string key = toLower(fingerprint);
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  }
  // The shared lock is released before this one is taken, as a shared_mutex cannot be upgraded.
  // Another thread may add the client in between, so the entry is tested again.
  std::unique_lock lock(mu_);
  auto& client = clients_[key];
  // Made under the exclusive lock, so two first callers cannot create two clients for one
  // fingerprint.
  if (!client) client = hosted::pinnedClient(key);
  return client;
}

}  // namespace cv::gateway
