#pragma once
// The interface table from getifaddrs: every interface with its index, whether it is up, and
// its IPv4 addresses, ordered by index.
#include <vector>

#include "platform/adapter_config.hpp"

namespace cv::platform {

std::vector<InterfaceInfo> listInterfaces();

}  // namespace cv::platform
