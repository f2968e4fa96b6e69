#pragma once
// Readers of iproute2's JSON route output (`ip -4 -j route ...`). iproute2 leaves a field
// out when it is zero or does not apply, so an absent metric is 0 and a route that goes
// to no interface (unreachable, blackhole) has no device.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/default_route.hpp"

namespace cv::platform {

// `ip -4 -j route show default`, in the order printed, routes without a gateway included.
// A multipath route gives the gateway and device of its first hop.
Result<std::vector<DefaultRoute>> parseDefaultRoutes(std::string_view json);
// `ip -4 -j route get <address>`: the device packets to that address leave by.
Result<std::string> parseRouteGetDevice(std::string_view json);

}  // namespace cv::platform
