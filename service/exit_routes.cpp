/*
 * Tries both /1 routes in turn; failing on one does not skip the other.
 */
#include "service/exit_routes.hpp"

namespace cv::service {

void cleanupStaleRoutes(platform::NetConfig& net, const Context& ctx) {
  for (const char* route : {"128.0.0.0/1", "0.0.0.0/1"}) (void)net.deleteRoute(ctx, *Cidr::parse(route));
}

}  // namespace cv::service
