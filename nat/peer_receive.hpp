#pragma once
// A receive that only takes datagrams from the one address a request went to, as a
// connected socket would: another host on the LAN cannot slip in a reply.
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "platform/udp_socket.hpp"

namespace cv::nat {

// The next datagram from `peer` ("ip:port"); others are dropped. Fails as
// UdpSocket::receiveFrom does (errUdpTimeout when `deadline` passes).
Result<platform::UdpReceived> receiveFromPeer(const Context& ctx, platform::UdpSocket& socket, std::span<char> buffer,
                                              const std::string& peer, TimePoint deadline);

}  // namespace cv::nat
