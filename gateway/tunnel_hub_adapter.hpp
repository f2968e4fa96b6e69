#pragma once
// The reverse tunnel's hub as the gateway's TunnelHub, so tunnelled targets reach devices
// through the sessions the hub holds.
#include <memory>

#include "gateway/tunnel_hub.hpp"
#include "ai/tunnel/hub.hpp"

namespace cv::gateway {

std::shared_ptr<TunnelHub> tunnelHubOf(std::shared_ptr<tunnel::Hub> hub);

}  // namespace cv::gateway
