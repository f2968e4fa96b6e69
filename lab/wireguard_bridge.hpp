#pragma once
// WireGuard over WebSocket, the relay's side: each WebSocket session gets a UDP socket of
// its own that talks to the relay's WireGuard port, so WireGuard sees the session as one
// peer endpoint and its answers find their way back. Each binary message is one datagram
// and each datagram one binary message. No credentials are asked for.
#include <cstdint>
#include <mutex>
#include <string>

#include "net/server.hpp"
#include "platform/udp_socket.hpp"

namespace cv::lab {

inline constexpr std::string_view kWireGuardBridgePath = "/cv-relay";

struct WireGuardBridgeOptions {
  std::string target = "127.0.0.1:51820";  // the relay's WireGuard
  std::string bindHost = "127.0.0.1";      // where each session's UDP socket lives
  size_t maxSessions = 64;                 // more are answered 503
  size_t maxDatagram = 1500;               // larger messages and datagrams are dropped
  uint64_t maxMessage = 64 * 1024;         // a larger message ends the session
};

class WireGuardBridge {
 public:
  WireGuardBridge(platform::UdpNetwork& network, WireGuardBridgeOptions opts)
      : network_(network), opts_(std::move(opts)) {}

  // Upgrades the request and carries datagrams both ways until either side ends it or the
  // request's context ends (the server shutting down).
  void serve(net::Request& req, net::ResponseWriter& w);
  size_t sessions() const;

 private:
  bool reserveSession();
  void releaseSession();

  platform::UdpNetwork& network_;
  const WireGuardBridgeOptions opts_;
  mutable std::mutex mu_;  // guards sessions_
  size_t sessions_ = 0;
};

}  // namespace cv::lab
