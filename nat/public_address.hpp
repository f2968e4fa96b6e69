#pragma once
// Whether an address a router reports as its external one is really on the internet: a
// mapping on a router behind carrier-grade or double NAT is unreachable from outside.
#include <string_view>

namespace cv::nat {

// True only for an IPv4 address outside 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16,
// 0.0.0.0, 224/4 (multicast) and 100.64/10 (carrier-grade NAT).
bool isPublicIPv4(std::string_view text);

}  // namespace cv::nat
