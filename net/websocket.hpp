#pragma once
// WebSocket client (ws and wss) with a handshake time-out.
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "net/http.hpp"

namespace cv::net {

struct WebSocketOptions {
  Duration handshakeTimeout = std::chrono::seconds(10);
  Headers headers;
  std::string pinnedSha256;   // as in ClientOptions
  std::string extraRootsPem;  // as in ClientOptions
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
  // Blocks for the next message; fails when the connection closes or `ctx` ends.
  virtual Result<WebSocketMessage> read(const Context& ctx) = 0;
  // Safe to call from another thread than read().
  virtual Status write(std::string_view data, bool binary) = 0;
  virtual void close() = 0;
};

}  // namespace cv::net
