#pragma once
// A small UDP server of the lab: one thread answers each datagram its answer function
// gives a reply for (none: dropped), until stop(). Datagrams larger than the bound are
// dropped, not cut.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "platform/udp_socket.hpp"

namespace cv::lab {

class UdpResponder {
 public:
  // The reply to `bytes` from `from` ("ip:port"), or none.
  using Answer = std::function<std::optional<std::string>(std::string_view bytes, const std::string& from)>;

  // Binds `host`:`port` (0: any free port); `tag` heads its log lines ("[relay-echo]").
  static Result<std::unique_ptr<UdpResponder>> start(platform::UdpNetwork& network, const std::string& host, int port,
                                                     std::string tag, size_t maxDatagram, Answer answer);
  ~UdpResponder() { stop(); }
  int port() const { return socket_->localPort(); }
  // Ends the answering thread and closes the socket; safe to call more than once.
  void stop();

 private:
  UdpResponder(std::unique_ptr<platform::UdpSocket> socket, std::string tag, size_t maxDatagram, Answer answer)
      : socket_(std::move(socket)), tag_(std::move(tag)), maxDatagram_(maxDatagram), answer_(std::move(answer)) {}
  void run();
  std::unique_ptr<platform::UdpSocket> socket_;
  std::string tag_;
  size_t maxDatagram_;
  Answer answer_;
  std::thread thread_;
};

}  // namespace cv::lab
