#pragma once
// The lab's STUN server: every binding request gets a binding success reply naming the
// address and port it came from, so each device learns its address as the lab sees it.
// Anything else is dropped.
#include <memory>
#include <string>

#include "lab/udp_responder.hpp"

namespace cv::lab {

// The port devices ask a STUN server on (the service's default).
inline constexpr int kLabStunPort = 19302;

using StunResponder = UdpResponder;

// Binds `host`:`port` (0: any free port) and answers until the responder stops.
Result<std::unique_ptr<StunResponder>> startStunResponder(platform::UdpNetwork& network, const std::string& host,
                                                          int port);

}  // namespace cv::lab
