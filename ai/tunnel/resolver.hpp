#pragma once
// Where the device sends what arrives through its tunnel: "/mcp" and "/a2a" requests to the
// MCP and A2A gateways of this process, everything else to the local AI backend.
#include <string>

#include "hosted/live_servers.hpp"
#include "ai/tunnel/target.hpp"

namespace cv::tunnel {

inline constexpr std::string_view kDefaultLocalAiUrl = "http://127.0.0.1:11434";

// The gateways are looked up in `live` per request: their actual port, pinned to their
// certificate, with the device token as bearer; a gateway that is not running gets no
// request (and no token), the caller a 502. The local AI URL is trusted normally, except
// an https one on a loopback address, whose self-signed certificate is accepted.
Resolver tunnelResolver(const std::string& localAiUrl, const std::string& token, const hosted::LiveServers* live);

// True for a host on this machine: 127.0.0.0/8, ::1, "localhost".
bool isLoopbackHost(std::string_view host);

}  // namespace cv::tunnel
