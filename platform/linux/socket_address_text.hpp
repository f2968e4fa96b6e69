#pragma once
// "ip:port" or "[v6]:port" of a socket address, for the Linux socket code.
#include <sys/socket.h>

#include <string>

namespace cv::platform {

std::string socketAddressText(const sockaddr* sa);

}  // namespace cv::platform
