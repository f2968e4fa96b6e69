/*
 * Bridges a loopback UDP socket and a WebSocket with two tasks, one for each direction. The
 * outgoing pump records the sender of each datagram it keeps in wgAddr_, and the incoming pump
 * sends relay messages to that address, so nothing can be delivered until a first datagram has
 * gone out. Whichever pump ends first calls close(), which cancels done_ and so stops the other.
 */
#include "service/mesh/tcp_tunnel.hpp"

#include <vector>

#include "base/log.hpp"
#include "net/datagram_pump.hpp"

namespace cv::mesh {

Result<std::unique_ptr<TcpTunnel>> TcpTunnel::start(const Context& ctx, platform::UdpNetwork& net,
                                                     TcpTunnelSettings settings) {
  // Port 0 lets the system pick a free port, which localEndpoint() reports.
  auto udp = net.bind("127.0.0.1", 0);
  if (!udp) return failWrap("tcp tunnel: udp listen", udp.error());
  net::WebSocketOptions opts;
  opts.handshakeTimeout = settings.handshakeTimeout;
  opts.writeTimeout = settings.writeTimeout;
  opts.maxMessageBytes = settings.messageLimit;
  opts.extraRootsPem = settings.extraRootsPem;
  auto ws = net::WebSocket::dial(ctx, settings.url, opts);
  if (!ws) {
    (*udp)->close();
    return fail(ws.error());
  }
  std::unique_ptr<TcpTunnel> t(new TcpTunnel(std::move(*udp), std::move(*ws), std::move(settings)));
  // The tasks hold a raw pointer to the tunnel, which stays valid because the destructor joins
  // them.
  t->toRelay_ = Task::start(t->done_, [p = t.get()](const Context& c) { p->udpToWebSocket(c); }, "[tcp-tunnel] udp→ws");
  t->fromRelay_ = Task::start(t->done_, [p = t.get()](const Context& c) { p->webSocketToUdp(c); }, "[tcp-tunnel] ws→udp");
  return t;
}

TcpTunnel::TcpTunnel(std::unique_ptr<platform::UdpSocket> udp, std::unique_ptr<net::WebSocket> ws,
                     TcpTunnelSettings settings)
    : settings_(std::move(settings)), udp_(std::move(udp)), ws_(std::move(ws)) {}

TcpTunnel::~TcpTunnel() {
  // Closing comes before the joins, which would otherwise wait on pumps still blocked in a read.
  close();
  toRelay_.join();
  fromRelay_.join();
}

void TcpTunnel::close() {
  // Both pumps and the destructor end up here; the first caller does the work and later ones
  // return at once.
  if (closing_.exchange(true)) return;
  // Ending the context interrupts a blocked WebSocket read, which ends the connection
  // itself: no closing handshake is waited for.
  done_.cancel();
  udp_->close();
}

std::string TcpTunnel::localEndpoint() const { return "127.0.0.1:" + std::to_string(udp_->localPort()); }

void TcpTunnel::udpToWebSocket(const Context& ctx) {
  net::DatagramPumpOptions opts;
  opts.datagramLimit = settings_.datagramLimit;
  opts.keep = [this](const platform::UdpReceived& got) {
    if (got.truncated) {
      CV_LOG("[tcp-tunnel] dropped a {}-byte datagram from {} (over {} bytes)", got.datagramBytes, got.from,
             settings_.datagramLimit);
      return false;
    }
    // Returning before the lock means a truncated or empty datagram does not change the reply
    // address.
    if (got.bytes == 0) return false;
    std::lock_guard lock(mu_);
    wgAddr_ = got.from;
    return true;
  };
  auto ended = net::pumpDatagramsToWebSocket(ctx, *udp_, *ws_, opts);
  if (!ended && !ended.error().is(platform::errUdpClosed()) && !ctx.done()) CV_LOG("[tcp-tunnel] {}", ended.error());
  close();
}

void TcpTunnel::webSocketToUdp(const Context& ctx) {
  while (!ctx.done()) {
    auto msg = ws_->read(ctx);
    if (!msg) {
      if (!ctx.done()) CV_LOG("[tcp-tunnel] ws read: {}", msg.error());
      break;
    }
    if (!msg->binary || msg->data.empty()) continue;
    if (msg->data.size() > settings_.datagramLimit) {
      CV_LOG("[tcp-tunnel] dropped a {}-byte message from the relay (over {} bytes)", msg->data.size(),
             settings_.datagramLimit);
      continue;
    }
    // The address is copied so that the lock is not held during the send.
    std::string to;
    {
      std::lock_guard lock(mu_);
      to = wgAddr_;
    }
    if (to.empty()) {
      CV_LOG("[tcp-tunnel] dropped a {}-byte message from the relay: nothing came from WireGuard yet", msg->data.size());
      continue;
    }
    // Unlike an unsuitable message, which is skipped, a failed send ends the tunnel.
    if (auto st = udp_->sendTo(to, msg->data); !st) {
      if (!ctx.done()) CV_LOG("[tcp-tunnel] udp write: {}", st.error());
      break;
    }
  }
  close();
}

}  // namespace cv::mesh
