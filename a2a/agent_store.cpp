/*
 * Keeps the agents in a map that is swapped whole under a lock, so readers see either the old list
 * or the new one. A refresh fetches and decodes the reply completely before it touches the map,
 * then passes the guardrails to the sink. The network call is made without holding the lock.
 */
#include "a2a/agent_store.hpp"

#include <mutex>

#include "base/log.hpp"
#include "hosted/control_request.hpp"
#include "net/url.hpp"

namespace cv::a2a {

AgentStore::AgentStore(MaterialSource source, const std::vector<AgentSpec>& seed, GuardrailsSink onGuardrails)
    : source_(std::move(source)), onGuardrails_(std::move(onGuardrails)) {
  replace(seed);
}

void AgentStore::replace(const std::vector<AgentSpec>& agents) {
  std::map<std::string, AgentSpec> next;
  // Nameless specs are skipped, and of two specs with the same name the later one stays.
  for (const auto& spec : agents)
    if (!spec.name.empty()) next[spec.name] = spec;
  std::unique_lock lock(mu_);
  agents_ = std::move(next);
}

// Returns a copy, which stays usable after the lock is gone and the map is replaced.
std::optional<AgentSpec> AgentStore::find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(name);
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> AgentStore::sortedNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  // std::map iterates in key order, so no sort is needed.
  for (const auto& [name, spec] : agents_) names.push_back(name);
  return names;
}

size_t AgentStore::size() const {
  std::shared_lock lock(mu_);
  return agents_.size();
}

bool AgentStore::refresh(const Context& ctx) {
  if (!refreshes() || !source_.client) return false;
  auto req = hosted::controlRequest("GET", source_.baseUrl,
                                    "/api/a2a-agents/material?device_id=" + net::urlEncodeQueryValue(source_.deviceId),
                                    source_.token);
  if (!req) {
    CV_LOG("[a2a-gateway] agent refresh: {}", req.error());
    return false;
  }
  Context limited = ctx.withTimeout(source_.limit, *source_.clock);
  auto reply = source_.client->fetch(limited, std::move(*req), kMaterialReplyLimit);
  limited.cancel();
  // This asks the caller's context, not the limited one: a shutdown ends quietly, while a fetch
  // that ran out of time goes on to be logged below.
  if (ctx.done()) return false;
  if (!reply) {
    CV_LOG("[a2a-gateway] agent refresh: {}", reply.error());
    return false;
  }
  if (reply->status != 200) {
    CV_LOG("[a2a-gateway] agent refresh: HTTP {}", reply->status);
    return false;
  }
  auto material = parseAgentMaterial(reply->body);
  if (!material) {
    CV_LOG("[a2a-gateway] agent refresh: {}", material.error());
    return false;
  }
  replace(material->agents);
  if (onGuardrails_) onGuardrails_(std::move(material->guardrails));
  return true;
}

}  // namespace cv::a2a
