/*
 * Keeps receiving against one fixed deadline, so dropped datagrams from other senders do not
 * extend the wait.
 */
#include "nat/peer_receive.hpp"

namespace cv::nat {

Result<platform::UdpReceived> receiveFromPeer(const Context& ctx, platform::UdpSocket& socket, std::span<char> buffer,
                                              const std::string& peer, TimePoint deadline) {
  for (;;) {
    auto got = socket.receiveFrom(ctx, buffer, deadline);
    if (!got || got->from == peer) return got;
  }
}

}  // namespace cv::nat
