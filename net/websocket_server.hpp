#pragma once
// The server side of WebSocket: a handler upgrades its request and runs the connection as
// a message stream of the same shape as the client's, until it returns.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/server.hpp"
#include "net/websocket.hpp"
#include "net/websocket_frame.hpp"

namespace cv::net {

struct WebSocketAcceptOptions {
  // The subprotocols this server speaks, in order of preference; the first the client
  // offers is chosen. None offered in common: the handshake goes on without one.
  std::vector<std::string> subprotocols;
  Headers headers;  // extra fields of the 101 reply
  // Called on the reading thread with the payload of each pong the client sends.
  std::function<void(const std::string&)> onPong;
  // Largest message taken from the client; a bigger one ends the connection (close 1002)
  // before its payload is read.
  uint64_t maxMessageBytes = kMaxWebSocketMessageBytes;
};

// Checks the handshake (GET, "Upgrade: websocket", "Connection: Upgrade", a key of 16
// bytes, version 13), answers 101 with Sec-WebSocket-Accept and takes the connection over.
// A request that is no handshake is answered (405 for another method, 426 naming the
// protocol or version wanted, 400 for a malformed one) and the error says why; the handler
// just returns then. Messages from the client are limited to the options' bound and must
// be masked. The WebSocket must not outlive the handler's call: the server closes
// the connection once the handler returns.
Result<std::unique_ptr<WebSocket>> acceptWebSocket(Request& req, ResponseWriter& w,
                                                   WebSocketAcceptOptions opts = {});

}  // namespace cv::net
