/*
 * Turns text into a gateway mode and back; matching is exact, so "Hosted" gives Device.
 */
#include "gateway/gateway_mode.hpp"

namespace cv::gateway {

GatewayMode gatewayModeFromText(std::string_view text) {
  return text == "hosted" ? GatewayMode::Hosted : GatewayMode::Device;
}

std::string_view gatewayKind(GatewayMode mode) { return mode == GatewayMode::Hosted ? "hosted" : "device"; }

}  // namespace cv::gateway
