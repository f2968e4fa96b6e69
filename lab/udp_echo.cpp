/*
 * Sends each datagram back by giving UdpResponder an answer function that returns a copy of the
 * bytes.
 */
#include "lab/udp_echo.hpp"

namespace cv::lab {

Result<std::unique_ptr<UdpEcho>> startUdpEcho(platform::UdpNetwork& network, const std::string& host, int port) {
  return UdpResponder::start(network, host, port, "[relay-echo]", kEchoMaxDatagram,
                             [](std::string_view bytes, const std::string&) { return std::string(bytes); });
}

}  // namespace cv::lab
