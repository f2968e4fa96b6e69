/*
 * Binds the shared control-server reporter to one gateway's record by giving it the target, the
 * record path, the error prefix and the body builder.
 */
#include "gateway/status.hpp"

namespace cv::gateway {

GatewayControlStatus gatewayStatus(hosted::StatusTarget target, std::string path) {
  if (path.empty()) path = kAIGatewayStatusPath;
  // Built before the return, because path is moved from there.
  std::string refusal = path + " HTTP";
  return GatewayControlStatus(std::move(target), {std::move(path), std::move(refusal), nullptr}, gatewayStatusJson);
}

}  // namespace cv::gateway
