#pragma once
// Where a gateway runs, as the AI, MCP and A2A gateways' usage records name it.
#include <string_view>

namespace cv::gateway {

// "hosted" runs away from the user's devices; every other value means "device".
enum class GatewayMode { Device, Hosted };
GatewayMode gatewayModeFromText(std::string_view text);
// "device" or "hosted", as usage records carry it.
std::string_view gatewayKind(GatewayMode mode);

}  // namespace cv::gateway
