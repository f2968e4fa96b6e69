#pragma once
// Whether a network interface is a TUN device (wireguard-go's, or another userspace
// tunnel's), as the kernel of this network namespace reports its driver.
#include <string>

namespace cv::platform {

// False for an interface that does not exist or cannot be asked.
bool isTunInterface(const std::string& name);

}  // namespace cv::platform
