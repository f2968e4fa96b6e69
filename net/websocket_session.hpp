#pragma once
// An open WebSocket connection, whichever side opened it: the message reading, the pings,
// the closing handshake and the one-frame-at-a-time writes that the client and the server
// side share. Internal to net/.
#include <functional>
#include <memory>
#include <string>

#include "net/websocket.hpp"
#include "net/websocket_frame.hpp"

namespace cv::net {

struct WsSessionOptions {
  WsSender self = WsSender::kClient;  // how this side frames what it sends
  std::string pending;                // frame bytes that arrived with the handshake
  std::string subprotocol;
  std::function<void(const std::string&)> onPong;
  uint64_t maxMessageBytes = kMaxWebSocketMessageBytes;  // from the peer
  Duration writeTimeout{};                               // per frame; zero: none
};

std::unique_ptr<WebSocket> makeWebSocketSession(std::unique_ptr<InterruptibleStream> transport, WsSessionOptions opts);

// The Sec-WebSocket-Accept value for a handshake key.
std::string webSocketAccept(std::string_view key);

}  // namespace cv::net
