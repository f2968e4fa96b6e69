#pragma once
// A default route as the system lists it, before anything is checked: the exit client
// takes its gateway, the gateway roles its interface.
#include <cstdint>
#include <string>

namespace cv::platform {

struct DefaultRoute {
  std::string gateway;        // as printed; may be empty or not an address
  std::string interfaceName;  // Linux: the device name; empty where the listing has none
  int64_t metric = 0;
};

}  // namespace cv::platform
