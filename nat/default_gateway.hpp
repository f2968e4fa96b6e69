#pragma once
// The router this device's default route goes through: NAT-PMP talks to it.
#include <string>
#include <vector>

#include "platform/default_route.hpp"

namespace cv::nat {

// Of the routes whose gateway is an IPv4 address, the lowest metric wins, the first on
// equal metrics. None: "".
std::string chooseDefaultGateway(const std::vector<platform::DefaultRoute>& routes);

}  // namespace cv::nat
