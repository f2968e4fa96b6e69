#pragma once
// The relay's UDP echo: every datagram goes back unchanged to its sender, so a device can
// tell whether UDP gets out. Datagrams larger than the bound are dropped, not cut.
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "platform/udp_socket.hpp"

namespace cv::lab {

inline constexpr int kRelayEchoPort = 51822;
inline constexpr size_t kEchoMaxDatagram = 1500;

class UdpEcho {
 public:
  // Binds `host`:`port` (0: any free port) and answers until stop().
  static Result<std::unique_ptr<UdpEcho>> start(platform::UdpNetwork& network, const std::string& host, int port);
  ~UdpEcho() { stop(); }
  int port() const { return socket_->localPort(); }
  // Ends the answering thread and closes the socket; safe to call more than once.
  void stop();

 private:
  explicit UdpEcho(std::unique_ptr<platform::UdpSocket> socket) : socket_(std::move(socket)) {}
  void run();
  std::unique_ptr<platform::UdpSocket> socket_;
  std::thread thread_;
};

}  // namespace cv::lab
