#pragma once
// `route print -4 0.0.0.0` read by fields, as the NAT code finds the router: every line
// with at least five white-space separated fields whose first two are "0.0.0.0" and whose
// third is an IPv4 address gives a default route (gateway, metric from the fifth field).
#include <string>
#include <string_view>
#include <vector>

#include "platform/default_route.hpp"

namespace cv::platform {

std::vector<std::string> routePrintIpv4DefaultArgs();  // route print -4 0.0.0.0
// Lines whose metric is not a decimal integer are skipped.
std::vector<DefaultRoute> parseRoutePrintGateways(std::string_view output);

}  // namespace cv::platform
