/*
 * Sends a beacon through the control client and reduces transport errors and HTTP statuses to one
 * yes-or-no result.
 */
#include "service/mesh/health.hpp"

#include "base/log.hpp"

namespace cv::mesh {

bool sendHealthBeacon(const Context& ctx, MeshControl& control, const HealthBeacon& beacon) {
  auto status = control.postHealth(ctx, beacon);
  if (!status) {
    // Failures under a finished context stay silent.
    if (!ctx.done()) CV_LOG("[health] beacon POST failed: {}", status.error());
    return false;
  }
  if (*status >= 400 && *status != 404) {
    CV_LOG("[health] beacon HTTP {}", *status);
    return false;
  }
  return true;
}

}  // namespace cv::mesh
