#pragma once
// WebSocket frames as either side receives them: header checks, masking, length limits and
// the joining of fragments into messages. Works on any Reader, so it needs no socket.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace cv::net {

enum WsOpcode : uint8_t { kWsContinuation = 0, kWsText = 1, kWsBinary = 2, kWsClose = 8, kWsPing = 9, kWsPong = 10 };

// A breach of the protocol by the peer (the caller answers with close code 1002). The
// error's text names the breach.
const Error& errWebSocketProtocol();

struct WsFrame {
  bool fin = false;
  WsOpcode op = kWsContinuation;
  std::string payload;
};

// Who sent the frames being read: a client must mask every frame, a server none.
enum class WsSender { kServer, kClient };

// A frame as `sender` sends it: a client's masked with a fresh random key.
std::string encodeWsFrame(WsOpcode op, std::string_view payload, WsSender sender);
// The same frame, appended to `out` (several frames for one write).
void appendWsFrame(std::string& out, WsOpcode op, std::string_view payload, WsSender sender);
// The payload of a close frame: the code, then the reason (cut to fit a control frame).
std::string wsClosePayload(uint16_t code, std::string_view reason = {});

// Reads frames from `source`, starting with bytes that arrived with the handshake.
class WsFrameReader {
 public:
  WsFrameReader(Reader& source, std::string pending, WsSender sender = WsSender::kServer,
                uint64_t maxMessageBytes = kMaxWebSocketMessageBytes)
      : source_(source), buf_(std::move(pending)), sender_(sender), maxMessageBytes_(maxMessageBytes) {}
  // The next frame. `messageBytes` is the size of the message joined so far, which the
  // frame may not take past the reader's message limit.
  Result<WsFrame> next(size_t messageBytes);

 private:
  // Exactly `n` bytes; a stream that ends first fails with "unexpected EOF".
  Result<std::string> take(size_t n);

  Reader& source_;
  std::string buf_;
  size_t pos_ = 0;
  WsSender sender_;
  uint64_t maxMessageBytes_;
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
