#pragma once
// The relay over TCP when UDP is blocked: a UDP socket on 127.0.0.1 that WireGuard uses as
// the relay's endpoint, bridged to a WebSocket to the relay where each binary message is
// one WireGuard datagram. Replies go to wherever WireGuard's last datagram came from.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "net/websocket.hpp"
#include "platform/udp_socket.hpp"

namespace cv::mesh {

struct TcpTunnelSettings {
  std::string url;  // "wss://<control domain>:443/cv-relay"
  Duration handshakeTimeout = std::chrono::seconds(10);
  Duration writeTimeout = std::chrono::seconds(30);
  // The largest datagram carried either way; a bigger message from the relay is dropped.
  size_t datagramLimit = 1500;
  // A message from the relay above this ends the tunnel before it is read into memory.
  uint64_t messageLimit = 64 * 1024;
  std::string extraRootsPem;  // trusted beside the system's roots (tests, the lab)
};

class TcpTunnel {
 public:
  // Binds 127.0.0.1:0, opens the WebSocket (bounded by the handshake time-out) and starts
  // the two pumps. On failure nothing is left open.
  static Result<std::unique_ptr<TcpTunnel>> start(const Context& ctx, platform::UdpNetwork& net,
                                                  TcpTunnelSettings settings);
  // Closes the tunnel and joins both pumps.
  ~TcpTunnel();
  TcpTunnel(const TcpTunnel&) = delete;
  TcpTunnel& operator=(const TcpTunnel&) = delete;

  // Ends both pumps and the connection without a closing handshake; safe to call again and
  // from any thread, the pumps included.
  void close();
  bool isClosed() const { return done_.done(); }
  // Blocks until the tunnel is closed or `realTimeout` passed; true when closed.
  bool waitClosed(Duration realTimeout) const { return done_.waitFor(realTimeout); }
  // "127.0.0.1:<port>", the relay endpoint WireGuard is given.
  std::string localEndpoint() const;

 private:
  TcpTunnel(std::unique_ptr<platform::UdpSocket> udp, std::unique_ptr<net::WebSocket> ws, TcpTunnelSettings settings);
  void udpToWebSocket(const Context& ctx);
  void webSocketToUdp(const Context& ctx);

  const TcpTunnelSettings settings_;
  std::unique_ptr<platform::UdpSocket> udp_;
  std::unique_ptr<net::WebSocket> ws_;
  Context done_;  // ended by close(); the pumps run under it
  std::atomic<bool> closing_{false};

  std::mutex mu_;  // guards wgAddr_
  std::string wgAddr_;  // where WireGuard's datagrams come from; "" until the first

  Task toRelay_;
  Task fromRelay_;
};

}  // namespace cv::mesh
