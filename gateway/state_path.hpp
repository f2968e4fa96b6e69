#pragma once
// The folder the gateways (AI, MCP and A2A) keep their TLS files in. They share it, and so
// share one certificate and one fingerprint.
#include <string>

#include "platform/paths.hpp"

namespace cv::gateway {

// "<LOCALAPPDATA>/Corvane/gateway" when LOCALAPPDATA is set, else "<home>/.corvane/gateway",
// else "<temp>/corvane-gateway".
std::string defaultGatewayStatePath(const platform::Paths& paths);

}  // namespace cv::gateway
