/*
 * Builds each agent request from an empty one rather than by editing the client's, so a client
 * header gets through only if it is copied by name. The protocol fields go in first and the
 * agent's credentials after them.
 */
#include "a2a/agent_call.hpp"

#include <array>
#include <string_view>

namespace cv::a2a {
namespace {

constexpr std::array<std::string_view, 3> kProtocolFields = {"A2A-Version", "A2A-Extensions", "X-A2A-Extensions"};

}  // namespace

void copyProtocolFields(const net::Headers& client, net::Headers& out) {
  for (auto name : kProtocolFields)
    if (client.has(name)) out.set(name, client.get(name));
}

void addAgentAuth(const AgentSpec& spec, net::Headers& headers) {
  // Without a value no header is sent, even when authHeader is set.
  if (spec.authValue.empty()) return;
  headers.set(spec.authHeader.empty() ? "Authorization" : spec.authHeader, spec.authValue);
}

net::ClientRequest agentRequest(const AgentSpec& spec, const net::Request& client, std::string method,
                                std::string body) {
  net::ClientRequest out;
  out.method = std::move(method);
  out.url = spec.url;
  out.headers.set("Content-Type", "application/json");
  copyProtocolFields(client.headers, out.headers);
  addAgentAuth(spec, out.headers);
  out.body = std::move(body);
  return out;
}

}  // namespace cv::a2a
