#pragma once
// WebSocket connections: the client (ws and wss, with a handshake time-out) and the shape
// both sides share once open. The server side is in websocket_server.hpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "net/http.hpp"

namespace cv::net {

// Largest message accepted from a peer unless the options lower it; a bigger one ends the
// connection before its payload is read.
inline constexpr uint64_t kMaxWebSocketMessageBytes = 64ull << 20;

struct WebSocketOptions {
  Duration handshakeTimeout = std::chrono::seconds(10);
  // A message from the server above this size ends the connection (a protocol error)
  // before any of its payload is buffered.
  uint64_t maxMessageBytes = kMaxWebSocketMessageBytes;
  // Longest one write may block on a peer that does not read; passing it ends the
  // connection. Zero: no limit.
  Duration writeTimeout{};
  Headers headers;
  std::string pinnedSha256;   // as in ClientOptions
  std::string extraRootsPem;  // as in ClientOptions
  // Offered in Sec-WebSocket-Protocol, in order of preference; the server picks one or none.
  std::vector<std::string> subprotocols;
  // Called on the reading thread with the payload of each pong the peer sends.
  std::function<void(const std::string&)> onPong;
  // Called during dial() when the server answered the upgrade with another status than
  // 101 (a 401 or 403 tells a refused credential from a network failure).
  std::function<void(int status)> onRefused;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  static Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, const std::string& url,
                                                 WebSocketOptions opts = {});
  // Blocks for the next message, answering pings on the way; fails when the connection
  // closes ("websocket: close <code> <reason>" when the peer closed it) or `ctx` ends.
  virtual Result<WebSocketMessage> read(const Context& ctx) = 0;
  // Safe to call from another thread than read(), as are ping() and close().
  virtual Status write(std::string_view data, bool binary) = 0;
  // Each of `messages` as a message of its own, all in one write to the connection.
  virtual Status writeMessages(std::span<const std::string_view> messages, bool binary) = 0;
  // Payload of at most 125 bytes; the pong arrives at the onPong of the options.
  virtual Status ping(std::string_view payload = {}) = 0;
  // Sends a close frame with this code and reason (once), then ends the connection.
  virtual void close(uint16_t code, std::string_view reason) = 0;
  void close() { close(1000, {}); }
  // The subprotocol the handshake agreed on, or "".
  virtual std::string subprotocol() const = 0;
};

}  // namespace cv::net
