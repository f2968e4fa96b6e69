/*
 * Keeps the current server specs in a map by name and refreshes them from the control server.
 * refresh fetches and parses without the lock, and replace takes it only to install the new map,
 * so readers see either the old set or the new one. Readers get copies, which stay valid after a
 * later replace.
 */
#include "mcp/server_store.hpp"

#include <mutex>

#include "base/log.hpp"
#include "net/url.hpp"

namespace cv::mcp {

ServerStore::ServerStore(gateway::ControlSource source, UpstreamFactory factory, GuardrailsSink onGuardrails)
    : source_(gateway::withClient(std::move(source))),
      factory_(std::move(factory)),
      onGuardrails_(std::move(onGuardrails)) {}

void ServerStore::replace(std::vector<ServerSpec> specs) {
  std::map<std::string, ServerSpec> next;
  // When two specs share a name the later one wins. The key is copied into the map before the spec
  // is moved, so s.name is still intact when it is used.
  for (auto& s : specs)
    if (!s.name.empty()) next[s.name] = std::move(s);
  std::unique_lock lock(mu_);
  specs_ = std::move(next);
}

std::vector<ServerSpec> ServerStore::specs() const {
  std::shared_lock lock(mu_);
  std::vector<ServerSpec> out;
  for (const auto& [name, s] : specs_) out.push_back(s);
  return out;
}

std::optional<ServerSpec> ServerStore::spec(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = specs_.find(name);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

size_t ServerStore::size() const {
  std::shared_lock lock(mu_);
  return specs_.size();
}

void ServerStore::refresh(const Context& ctx) {
  auto reply = gateway::fetchMaterial(ctx, source_, "/api/mcp-servers/material?" +
                                                        net::encodeQuery({{"device_id", source_.deviceId}}));
  // Comes first so that a cancelled refresh neither logs an error nor installs a reply.
  if (ctx.done()) return;
  if (!reply) return CV_LOG("[mcp-gateway] material: {}", reply.error());
  if (reply->status != 200) return CV_LOG("[mcp-gateway] material: HTTP {}", reply->status);
  auto material = parseMaterial(reply->body);
  if (!material) return CV_LOG("[mcp-gateway] {}", material.error());
  replace(std::move(material->servers));
  // replace has released mu_ by now, so the sink may call specs() or spec() without a deadlock.
  if (onGuardrails_) onGuardrails_(std::move(material->guardrails));
}

void ServerStore::refreshLoop(const Context& ctx, Duration period) {
  if (source_.baseUrl.empty() || source_.deviceId.empty()) return;
  // The lambda holds a bare this, so the store must outlive the loop.
  gateway::refreshLoop(ctx, period, [this](const Context& c) { refresh(c); }, *source_.clock);
}

}  // namespace cv::mcp
