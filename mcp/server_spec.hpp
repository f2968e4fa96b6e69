#pragma once
// One upstream MCP server as the control server describes it, and the material reply that
// lists them with the gateway-wide guardrails.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "guardrails/record.hpp"

namespace cv::mcp {

// The largest material reply read from the control server.
inline constexpr size_t kMaterialLimit = 1u << 20;

struct ServerSpec {
  std::string name;
  std::string transport;  // "stdio" for a local program; anything else is streamable HTTP
  std::string url;
  std::string command;
  std::vector<std::string> args;
  std::string authHeader;  // empty: "Authorization"
  std::string authValue;   // sent as given
  std::shared_ptr<const guardrails::Guardrails> guardrails;  // this server's own; none: null
  std::string location;  // "device": on another of the user's devices
  std::string deviceId;

  bool isStdio() const { return transport == "stdio"; }
};

struct Material {
  std::vector<ServerSpec> servers;  // empty names already dropped
  std::shared_ptr<const guardrails::Guardrails> guardrails;  // null when absent
};

// The material reply {"servers": [...], "guardrails": {...} or null}. A member of the wrong
// type fails the whole reply (naming the member); specs with an empty name are dropped.
Result<Material> parseMaterial(std::string_view body);

// Checks the header name and value a spec asks to send: a name must be an HTTP token and
// neither may hold CR, LF or NUL, so no value from outside can add a header line.
Status checkAuthHeader(const ServerSpec& spec);

}  // namespace cv::mcp
