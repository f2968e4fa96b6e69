#pragma once
// Which agent a request under "/a2a/" is for, and whether it asks for the agent's card.
#include <optional>
#include <string>
#include <string_view>

namespace cv::a2a {

inline constexpr std::string_view kAgentPrefix = "/a2a/";

// The path segment after "/a2a/" (up to the next "/"); nullopt when there is none.
std::optional<std::string> agentFromPath(std::string_view path);

// The path ends with the well-known card path, below any agent path.
bool isCardRequest(std::string_view path);

// Where a client reaches `agent` through this gateway: "<scheme>://<host>/a2a/<agent>".
// `host` is the request's Host; one that is not a plain host name or address with an
// optional port is replaced by `fallbackHost`.
std::string agentUrlThroughGateway(bool tls, std::string_view host, const std::string& fallbackHost,
                                   const std::string& agent);

}  // namespace cv::a2a
