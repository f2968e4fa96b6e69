/*
 * Sets up the shared control server reporter for this node, with its own path, error prefix and
 * statusUpdateJson as the body writer.
 */
#include "ai/status_reporter.hpp"

#include "ai/server_json.hpp"

namespace cv::ai {

ControlPlaneStatus aiStatus(std::string baseUrl, std::string deviceId, std::string token,
                            std::shared_ptr<net::Client> client) {
  return ControlPlaneStatus({std::move(baseUrl), std::move(deviceId), std::move(token), std::move(client)},
                            {"ai-status", "ai-status HTTP", nullptr}, statusUpdateJson);
}

}  // namespace cv::ai
