/*
 * Builds the function that maps a request's path to its target. The AI target is worked out once
 * and copied into it, while gateways are looked up on each call, so a non-null `live` has to
 * outlive the resolver.
 */
#include "ai/tunnel/resolver.hpp"

#include "base/ip.hpp"
#include "net/url.hpp"

namespace cv::tunnel {
namespace {

// The prefix must end at a segment boundary: "/mcp/tools" has '/' at index 4 and matches.
bool routedTo(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

Result<Target> gatewayTarget(const hosted::LiveServers* live, std::string_view name, const std::string& token,
                             net::Request& req) {
  auto server = live ? live->find(name) : std::nullopt;
  if (!server) return fail(std::string(name) + " is not running on this device");
  // Runs after the lookup, so a failed one leaves the headers untouched. The caller's own
  // Authorization value is replaced.
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  Target t;
  t.baseUrl = "https://127.0.0.1:" + std::to_string(server->port);
  t.pinnedSha256 = server->fingerprint;
  return t;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  auto ip = Ipv4::parse(host);
  return ip && (ip->value >> 24) == 127;
}

Resolver tunnelResolver(const std::string& localAiUrl, const std::string& token, const hosted::LiveServers* live) {
  Target ai;
  ai.baseUrl = localAiUrl.empty() ? std::string(kDefaultLocalAiUrl) : localAiUrl;
  auto parsed = net::Url::parse(ai.baseUrl);
  ai.skipVerify = parsed && parsed->secure() && isLoopbackHost(parsed->host);
  return [ai, token, live](net::Request& req) -> Result<Target> {
    // Matched on the path as sent, case and all: "/MCP" and "/mcpx" are the AI backend's.
    if (routedTo(req.rawPath, "/mcp")) return gatewayTarget(live, hosted::kLiveMcpGateway, token, req);
    if (routedTo(req.rawPath, "/a2a")) return gatewayTarget(live, hosted::kLiveA2AGateway, token, req);
    return ai;
  };
}

}  // namespace cv::tunnel
