#pragma once
// UDP on Linux: a non-blocking, close-on-exec socket waited on with poll beside an eventfd
// that a cancelled context or close() signals, so a blocked receive ends at once.
#include "base/clock.hpp"
#include "platform/udp_socket.hpp"

namespace cv::platform {

class LinuxUdpNetwork final : public UdpNetwork {
 public:
  // Receive deadlines are measured on `clock`.
  explicit LinuxUdpNetwork(Clock& clock = systemClock()) : clock_(clock) {}
  Result<std::unique_ptr<UdpSocket>> bind(const std::string& host, int port) override;

 private:
  Clock& clock_;
};

}  // namespace cv::platform
