/*
 * Carries datagrams between a WebSocket session and a UDP socket bound for that session, with one
 * thread for each direction. serve() takes a slot, binds the socket, upgrades the request, then
 * reads messages on the calling thread while a second thread pumps datagrams back. Whichever
 * direction ends first closes what the other waits on: the pump closes the WebSocket, the reader
 * closes the UDP socket. serve() then joins the pump and gives the slot back.
 */
#include "lab/wireguard_bridge.hpp"

#include <thread>
#include <vector>

#include "base/guarded_call.hpp"
#include "base/log.hpp"
#include "net/datagram_pump.hpp"
#include "net/websocket_server.hpp"

namespace cv::lab {
namespace {

// Datagrams from WireGuard to the WebSocket until the socket closes or a write fails.
void pumpToWebSocket(platform::UdpSocket& udp, net::WebSocket& ws, const WireGuardBridgeOptions& opts,
                     const std::string& peer) {
  net::DatagramPumpOptions pump;
  pump.datagramLimit = opts.maxDatagram;
  // Only the relay's WireGuard speaks to this socket; a datagram over the bound would
  // arrive cut, which WireGuard would reject anyway.
  pump.keep = [&](const platform::UdpReceived& got) {
    return got.from == opts.target && !got.truncated && got.bytes > 0;
  };
  auto ended = net::pumpDatagramsToWebSocket(Context::background(), udp, ws, pump);
  if (!ended && !ended.error().is(platform::errUdpClosed())) CV_LOG("[relay-ws] {}: {}", peer, ended.error());
  ws.close();  // ends the reading side too
}

}  // namespace

size_t WireGuardBridge::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

// The check and the increment share one lock, so two requests arriving together cannot both take
// the last slot.
bool WireGuardBridge::reserveSession() {
  std::lock_guard lock(mu_);
  if (sessions_ >= opts_.maxSessions) return false;
  ++sessions_;
  return true;
}

void WireGuardBridge::releaseSession() {
  std::lock_guard lock(mu_);
  --sessions_;
}

void WireGuardBridge::serve(net::Request& req, net::ResponseWriter& w) {
  const std::string peer = req.remoteAddr;
  if (!reserveSession()) {
    CV_LOG("[relay-ws] {}: refused, {} sessions open", peer, opts_.maxSessions);
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(503);
    (void)w.write("{\"error\":\"relay busy\"}");
    return;
  }
  // Gives the slot back on every return from here on. It is declared before the sockets, so it
  // runs after they are destroyed; a refused request returns above and releases nothing.
  struct Release {
    WireGuardBridge* self;
    ~Release() { self->releaseSession(); }
  } release{this};

  // Bound before the upgrade, while a failure can still be answered with an HTTP status.
  auto udp = network_.bind(opts_.bindHost, 0);
  if (!udp) {
    CV_LOG("[relay-ws] {}: udp socket: {}", peer, udp.error());
    w.writeHeader(503);
    return;
  }
  net::WebSocketAcceptOptions acceptOpts;
  // A separate, higher limit than maxDatagram: with the defaults, a message of 1501 to 65536 bytes
  // is dropped and the session goes on, while a larger one makes the read fail and ends it.
  acceptOpts.maxMessageBytes = opts_.maxMessage;
  auto ws = net::acceptWebSocket(req, w, std::move(acceptOpts));
  if (!ws) {
    CV_LOG("[relay-ws] {}: {}", peer, ws.error());
    return;
  }
  CV_LOG("[relay-ws] {}: session open (udp port {})", peer, (*udp)->localPort());
  // The thread borrows udp, ws and peer by reference, so it must be joined before this function
  // returns.
  std::thread pump([&] { runGuarded("[relay-ws]", [&] { pumpToWebSocket(**udp, **ws, opts_, peer); }); });

  size_t dropped = 0;
  bool clean = runGuarded("[relay-ws]", [&] {
    for (;;) {
      auto msg = (*ws)->read(req.ctx);
      if (!msg) {
        CV_LOG("[relay-ws] {}: session ends: {}", peer, msg.error());
        return;
      }
      if (!msg->binary) continue;  // text carries no datagram
      if (msg->data.empty() || msg->data.size() > opts_.maxDatagram) {
        ++dropped;
        continue;
      }
      if (auto st = (*udp)->sendTo(opts_.target, msg->data); !st) {
        CV_LOG("[relay-ws] {}: udp send: {}", peer, st.error());
        return;
      }
    }
  });
  // Needed only when the loop did not finish normally; otherwise the pump's own close ends the
  // WebSocket.
  if (!clean) (*ws)->close(1011, "internal error");
  (*udp)->close();  // ends the pump
  pump.join();
  if (dropped > 0) CV_LOG("[relay-ws] {}: dropped {} messages outside 1-{} bytes", peer, dropped, opts_.maxDatagram);
}

}  // namespace cv::lab
