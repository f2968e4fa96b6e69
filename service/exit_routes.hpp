#pragma once
// The split default routes the exit client adds (0.0.0.0/1 and 128.0.0.0/1 into the mesh).
// A crashed or killed run can leave them behind, capturing all traffic: removed at start.
#include "platform/netconfig.hpp"

namespace cv::service {

// Deletes both split default routes; failures (normally "no such route") are ignored.
void cleanupStaleRoutes(platform::NetConfig& net, const Context& ctx);

}  // namespace cv::service
