#pragma once
// The relay's UDP echo: every datagram goes back unchanged to its sender, so a device can
// tell whether UDP gets out. Datagrams larger than the bound are dropped, not cut.
#include <memory>
#include <string>

#include "lab/udp_responder.hpp"

namespace cv::lab {

inline constexpr int kRelayEchoPort = 51822;
inline constexpr size_t kEchoMaxDatagram = 1500;

using UdpEcho = UdpResponder;

// Binds `host`:`port` (0: any free port) and answers until the echo stops.
Result<std::unique_ptr<UdpEcho>> startUdpEcho(platform::UdpNetwork& network, const std::string& host, int port);

}  // namespace cv::lab
