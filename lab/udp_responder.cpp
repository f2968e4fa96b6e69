/*
 * Runs a receive, answer and send loop on its own thread over one UDP socket. start() binds before
 * it creates the thread, so a bind failure goes back to the caller with no thread to end. stop()
 * closes the socket, which makes the blocked receive fail, and then joins the thread.
 */
#include "lab/udp_responder.hpp"

#include <vector>

#include "base/guarded_call.hpp"
#include "base/log.hpp"

namespace cv::lab {

Result<std::unique_ptr<UdpResponder>> UdpResponder::start(platform::UdpNetwork& network, const std::string& host,
                                                          int port, std::string tag, size_t maxDatagram,
                                                          Answer answer) {
  auto socket = network.bind(host, port);
  if (!socket) return failWrap(tag, socket.error());
  std::unique_ptr<UdpResponder> responder(
      new UdpResponder(std::move(*socket), std::move(tag), maxDatagram, std::move(answer)));
  // The thread holds a plain pointer. It stays valid when the unique_ptr moves, and the destructor
  // joins the thread before the members go.
  responder->thread_ = std::thread([self = responder.get()] { runGuarded(self->tag_, [self] { self->run(); }); });
  return responder;
}

void UdpResponder::run() {
  std::vector<char> buf(maxDatagram_);
  for (;;) {
    auto got = socket_->receiveFrom(Context::background(), buf);
    if (!got) {
      // The closed error is the normal end through stop(), so it is not logged; other receive
      // errors are, and they end the loop too.
      if (!got.error().is(platform::errUdpClosed())) CV_LOG("{} receive: {}", tag_, got.error());
      return;
    }
    if (got->truncated) continue;  // over the bound: dropped, never answered in part
    auto reply = answer_(std::string_view(buf.data(), got->bytes), got->from);
    if (!reply) continue;
    if (auto st = socket_->sendTo(got->from, *reply); !st) CV_LOG("{} send to {}: {}", tag_, got->from, st.error());
  }
}

void UdpResponder::stop() {
  socket_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace cv::lab
