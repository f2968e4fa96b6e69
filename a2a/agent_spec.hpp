#pragma once
// One agent behind the gateway, as the control server describes it, and the control
// server's material reply: the agent list and the gateway-wide guardrails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "guardrails/record.hpp"

namespace cv::a2a {

struct AgentSpec {
  std::string name;  // the path segment after "/a2a/"
  std::string url;   // the agent's JSON-RPC endpoint
  std::string authHeader;  // carries authValue; empty: "Authorization"
  std::string authValue;   // the whole header value, sent as given; empty: none
  std::optional<guardrails::Guardrails> guardrails;  // this agent's own
  std::string location;  // accepted, not used
  std::string deviceId;  // accepted, not used
};

struct AgentMaterial {
  std::vector<AgentSpec> agents;
  std::optional<guardrails::Guardrails> guardrails;  // absent or null: none
};

// The largest material reply read from the control server.
inline constexpr size_t kMaterialReplyLimit = 1 << 20;

// The reply {"agents": [...], "guardrails": {...} or null}. Specs with an empty name are
// dropped, and so are specs whose auth header or value could not go into a request
// unchanged (an invalid field name, a line break or NUL in the value), each with a log
// line: such a value would end up as a different header or none. A field of the wrong
// type fails the whole reply. In material_json.cpp.
Result<AgentMaterial> parseAgentMaterial(std::string_view body);

}  // namespace cv::a2a
