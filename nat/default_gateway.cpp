/*
 * Picks the gateway in one pass over the routes; the strict metric comparison keeps the earlier
 * route on a tie.
 */
#include "nat/default_gateway.hpp"

#include "base/ip.hpp"

namespace cv::nat {

std::string chooseDefaultGateway(const std::vector<platform::DefaultRoute>& routes) {
  const platform::DefaultRoute* best = nullptr;
  for (const auto& route : routes) {
    if (!Ipv4::parse(route.gateway)) continue;
    if (!best || route.metric < best->metric) best = &route;
  }
  return best ? best->gateway : "";
}

}  // namespace cv::nat
