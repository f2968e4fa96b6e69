#pragma once
// The device's WebSocket to the tunnel endpoint as one byte stream: binary messages carry
// the bytes (their boundaries mean nothing), anything else is skipped.
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "net/websocket.hpp"
#include "ai/tunnel/dial_error.hpp"

namespace cv::tunnel {

// The handshake may take this long (connect, TLS and upgrade).
inline constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(20);
// Largest WebSocket message taken from the endpoint. A yamux peer sends frames of at most
// one stream window (256 KiB) and a header; a bigger message ends the connection unread.
inline constexpr uint64_t kMaxTunnelMessageBytes = 4u << 20;

class WsConn final : public net::ByteStream {
 public:
  explicit WsConn(std::unique_ptr<net::WebSocket> ws);
  ~WsConn() override;
  Result<size_t> read(char* buf, size_t cap) override;
  // One binary message per write.
  Status write(std::string_view data) override;
  void close() override;

 private:
  std::unique_ptr<net::WebSocket> ws_;
  Context ctx_;         // ended by close(), so a blocked read returns
  std::string message_;  // the binary message being read; touched by the reading thread only
  size_t offset_ = 0;
};

struct DialOptions {
  Duration handshakeTimeout = kDefaultHandshakeTimeout;
  std::string extraRootsPem;  // tests: the endpoint's private CA
};

// Dials the endpoint with the given fields (default TLS verification, no proxy).
std::expected<std::unique_ptr<WsConn>, DialError> dialWS(const Context& ctx, const std::string& url,
                                                         const net::Headers& headers, const DialOptions& opts = {});

}  // namespace cv::tunnel
