#pragma once
// Carries UDP datagrams onto a WebSocket, one binary message each. Datagrams that are
// already waiting when one arrives go out with it in one write, so a burst costs one write
// to the connection (one TLS record, one system call) instead of one per datagram.
#include <functional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/websocket.hpp"
#include "platform/udp_socket.hpp"

namespace cv::net {

struct DatagramPumpOptions {
  size_t datagramLimit = 1500;         // the receive buffer of one datagram
  size_t batchBytes = 64 * 1024;       // most datagram bytes gathered for one write
  // Whether a received datagram goes out (a truncated one included); may record its sender.
  std::function<bool(const platform::UdpReceived&)> keep;
};

// Runs until receiving or writing fails, and returns that failure: errUdpClosed once the
// socket is closed, "udp read: ..." or "ws write: ..." otherwise.
Status pumpDatagramsToWebSocket(const Context& ctx, platform::UdpSocket& udp, WebSocket& ws,
                                const DatagramPumpOptions& opts);

}  // namespace cv::net
