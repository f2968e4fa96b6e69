#include "lab/udp_echo.hpp"

#include <array>

#include "base/guarded_call.hpp"
#include "base/log.hpp"

namespace cv::lab {

Result<std::unique_ptr<UdpEcho>> UdpEcho::start(platform::UdpNetwork& network, const std::string& host, int port) {
  auto socket = network.bind(host, port);
  if (!socket) return failWrap("udp echo", socket.error());
  std::unique_ptr<UdpEcho> echo(new UdpEcho(std::move(*socket)));
  echo->thread_ = std::thread([self = echo.get()] { runGuarded("[relay-echo]", [self] { self->run(); }); });
  return echo;
}

void UdpEcho::run() {
  std::array<char, kEchoMaxDatagram> buf{};
  for (;;) {
    auto got = socket_->receiveFrom(Context::background(), buf);
    if (!got) {
      if (!got.error().is(platform::errUdpClosed())) CV_LOG("[relay-echo] receive: {}", got.error());
      return;
    }
    if (got->truncated) continue;  // over the bound: an exact echo is impossible
    if (auto st = socket_->sendTo(got->from, std::string_view(buf.data(), got->bytes)); !st)
      CV_LOG("[relay-echo] send to {}: {}", got->from, st.error());
  }
}

void UdpEcho::stop() {
  socket_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace cv::lab
