#pragma once
// WebSocket frames as a client receives them from a server: header checks, length limits
// and the joining of fragments into messages. Works on any Reader, so it needs no socket.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace cv::net {

// Largest message accepted from a server; a bigger one ends the connection.
inline constexpr uint64_t kMaxWebSocketMessageBytes = 64ull << 20;

enum WsOpcode : uint8_t { kWsContinuation = 0, kWsText = 1, kWsBinary = 2, kWsClose = 8, kWsPing = 9, kWsPong = 10 };

// A breach of the protocol by the server (the caller answers with close code 1002). The
// error's text names the breach.
const Error& errWebSocketProtocol();

struct WsFrame {
  bool fin = false;
  WsOpcode op = kWsContinuation;
  std::string payload;
};

// Reads frames from `source`, starting with bytes that arrived with the handshake reply.
class WsFrameReader {
 public:
  WsFrameReader(Reader& source, std::string pending) : source_(source), buf_(std::move(pending)) {}
  // The next frame. `messageBytes` is the size of the message joined so far, which the
  // frame may not take past kMaxWebSocketMessageBytes.
  Result<WsFrame> next(size_t messageBytes);

 private:
  // Exactly `n` bytes; a stream that ends first fails with "unexpected EOF".
  Result<std::string> take(size_t n);

  Reader& source_;
  std::string buf_;
  size_t pos_ = 0;
};

// Joins text and binary frames with their continuations into messages.
class WsMessageJoiner {
 public:
  // The message that `frame` (a data frame) completes, or nullopt while more are due.
  Result<std::optional<WebSocketMessage>> add(WsFrame frame);
  size_t bytes() const { return msg_.data.size(); }

 private:
  WebSocketMessage msg_;
  bool inMessage_ = false;
};

}  // namespace cv::net
