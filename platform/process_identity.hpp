#pragma once
// Who and where this process is, for log lines and the device's default name.
#include <string>

namespace cv::platform {

int processId();
// The computer's name; empty when it cannot be read.
std::string hostName();

}  // namespace cv::platform
