/*
 * Turns a request path into an agent name, and an agent name back into the URL a client is given.
 * Nothing here checks that the agent exists.
 */
#include "a2a/agent_path.hpp"

#include <cctype>

#include "a2a/card.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace cv::a2a {
namespace {

// Letters, digits and the marks of names, addresses and ports ("[::1]:8443" included).
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    // The cast matters: isalnum on a negative char is undefined.
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-:[]").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> agentFromPath(std::string_view path) {
  if (!startsWith(path, kAgentPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kAgentPrefix.size());
  // Without a further "/" the rest is the name: "/a2a/echo" and "/a2a/echo/rpc" both give "echo",
  // while "/a2a//rpc" gives an empty name.
  std::string_view name = rest.substr(0, rest.find('/'));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool isCardRequest(std::string_view path) { return endsWith(path, kCardPath); }

std::string agentUrlThroughGateway(bool tls, std::string_view host, const std::string& fallbackHost,
                                   const std::string& agent) {
  // Clients follow this URL, so a Host such as "a/b" or "user@h" must not shape it.
  std::string authority = plainHost(host) ? std::string(host) : fallbackHost;
  return std::string(tls ? "https://" : "http://") + authority + std::string(kAgentPrefix) +
         net::encodePathSegment(agent);
}

}  // namespace cv::a2a
