#pragma once
// The upstream servers the gateway offers, as the control server last listed them, and the
// factory that connects a session to one of them.
#include <functional>
#include <map>
#include <shared_mutex>
#include <vector>

#include "gateway/stores_refresh.hpp"
#include "mcp/server_spec.hpp"
#include "mcp/upstream.hpp"

namespace cv::mcp {

using UpstreamFactory = std::function<Result<UpstreamPtr>(const ServerSpec&)>;
using GuardrailsSink = std::function<void(std::shared_ptr<const guardrails::Guardrails>)>;

class ServerStore {
 public:
  ServerStore(gateway::ControlSource source, UpstreamFactory factory, GuardrailsSink onGuardrails);

  void replace(std::vector<ServerSpec> specs);
  std::vector<ServerSpec> specs() const;  // sorted by name
  std::optional<ServerSpec> spec(const std::string& name) const;
  size_t size() const;
  Result<UpstreamPtr> connect(const ServerSpec& spec) const { return factory_(spec); }

  // GET /api/mcp-servers/material once: a 200 with a readable body replaces the specs and
  // hands its guardrails (null included) on; anything else changes nothing and is logged.
  void refresh(const Context& ctx);
  // refresh at once and then every period, when the base URL and device id are both set.
  void refreshLoop(const Context& ctx, Duration period);

 private:
  const gateway::ControlSource source_;
  const UpstreamFactory factory_;
  const GuardrailsSink onGuardrails_;
  mutable std::shared_mutex mu_;  // guards specs_
  std::map<std::string, ServerSpec> specs_;
};

}  // namespace cv::mcp
