/*
 * Presents a WebSocket connection as a plain byte stream. dialWS opens the connection and hands it
 * to a WsConn, whose read keeps the current message and an offset into it from one call to the
 * next.
 */
#include "ai/tunnel/ws_conn.hpp"

#include <algorithm>
#include <cstring>

namespace cv::tunnel {

WsConn::WsConn(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}

WsConn::~WsConn() { close(); }

Result<size_t> WsConn::read(char* buf, size_t cap) {
  // A loop, so that an empty binary message is passed over as well: giving 0 bytes for it could
  // look like the end of the stream.
  while (offset_ >= message_.size()) {
    auto msg = ws_->read(ctx_);
    if (!msg) return fail(msg.error());
    if (!msg->binary) continue;  // text messages carry nothing of the stream
    message_ = std::move(msg->data);
    offset_ = 0;
  }
  size_t n = std::min(cap, message_.size() - offset_);
  std::memcpy(buf, message_.data() + offset_, n);
  offset_ += n;
  return n;
}

Status WsConn::write(std::string_view data) {
  // The WebSocket writes one frame at a time from any thread.
  return ws_->write(data, true);
}

void WsConn::close() {
  ctx_.cancel();
  ws_->close();
}

std::expected<std::unique_ptr<WsConn>, DialError> dialWS(const Context& ctx, const std::string& url,
                                                         const net::Headers& headers, const DialOptions& opts) {
  net::WebSocketOptions ws;
  ws.handshakeTimeout = opts.handshakeTimeout;
  ws.headers = headers;
  ws.extraRootsPem = opts.extraRootsPem;
  ws.maxMessageBytes = kMaxTunnelMessageBytes;
  // Stays 0 when there was no refusal with a status, as when the connection failed.
  int refused = 0;
  ws.onRefused = [&refused](int status) { refused = status; };
  auto conn = net::WebSocket::dial(ctx, url, std::move(ws));
  if (!conn) return std::unexpected(DialError{conn.error(), refused});
  return std::make_unique<WsConn>(std::move(*conn));
}

}  // namespace cv::tunnel
