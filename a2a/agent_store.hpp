#pragma once
// The agents the gateway serves: seeded from the configuration, replaced as a whole by each
// successful fetch of the control server's material, kept as they were on any failure.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "a2a/agent_spec.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "net/client.hpp"

namespace cv::a2a {

struct MaterialSource {
  std::string baseUrl;   // the control server; empty: no refresh
  std::string deviceId;  // empty: no refresh
  std::string token;     // the device token
  std::shared_ptr<net::Client> client;
  Duration limit = std::chrono::seconds(10);  // per fetch, on `clock`
  Clock* clock = &systemClock();
};

class AgentStore {
 public:
  using GuardrailsSink = std::function<void(std::optional<guardrails::Guardrails>)>;

  AgentStore(MaterialSource source, const std::vector<AgentSpec>& seed, GuardrailsSink onGuardrails);

  std::optional<AgentSpec> find(const std::string& name) const;
  std::vector<std::string> sortedNames() const;
  size_t size() const;

  // Whether refresh has anywhere to fetch from (a base URL and a device id).
  bool refreshes() const { return !source_.baseUrl.empty() && !source_.deviceId.empty(); }
  // One fetch of GET <base>/api/a2a-agents/material?device_id=<id>. On a 200 reply that
  // decodes, the agents are replaced and the guardrails (absent included) handed to the
  // sink; anything else is logged and changes nothing. False when nothing changed.
  bool refresh(const Context& ctx);

 private:
  void replace(const std::vector<AgentSpec>& agents);

  MaterialSource source_;
  GuardrailsSink onGuardrails_;
  mutable std::shared_mutex mu_;  // guards agents_
  std::map<std::string, AgentSpec> agents_;
};

}  // namespace cv::a2a
