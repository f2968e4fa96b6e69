/*
 * Scans the default routes once, remembering the best candidate so far, and builds the two /1
 * prefixes.
 */
#include "platform/exit_routing.hpp"

#include "base/text.hpp"

namespace cv::platform {

Result<PhysicalGateway> choosePhysicalGateway(const std::vector<DefaultRoute>& routes) {
  const DefaultRoute* best = nullptr;
  Ipv4 bestAddress;
  for (const auto& route : routes) {
    if (startsWith(route.gateway, "100.64.")) continue;  // a route into the mesh itself
    auto address = Ipv4::parse(route.gateway);
    if (!address) continue;
    // Metrics 600 then 100 move to the second route; 0 then 0 stay on the first.
    if (best && route.metric >= best->metric) continue;
    best = &route;
    bestAddress = *address;
  }
  if (!best) return fail("no non-mesh default route found");
  return PhysicalGateway{bestAddress, best->interfaceName};
}

Cidr lowerSplitDefault() { return Cidr{Ipv4{0}, 1}; }
Cidr upperSplitDefault() { return Cidr{Ipv4{0x80000000u}, 1}; }

}  // namespace cv::platform
