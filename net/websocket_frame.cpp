#include "net/websocket_frame.hpp"

namespace cv::net {
namespace {

std::unexpected<Error> protocolError(std::string what) {
  return fail(Error::withCause(std::move(what), errWebSocketProtocol()));
}

}  // namespace

const Error& errWebSocketProtocol() {
  static const Error e = Error::sentinel("websocket protocol error");
  return e;
}

Result<std::string> WsFrameReader::take(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[16 * 1024];
    auto got = source_.read(chunk, sizeof chunk);
    if (!got) return fail(got.error());
    if (*got == 0) return fail("unexpected EOF");
    buf_.append(chunk, *got);
  }
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}

Result<WsFrame> WsFrameReader::next(size_t messageBytes) {
  auto head = take(2);
  if (!head) return fail(head.error());
  auto b0 = static_cast<uint8_t>((*head)[0]);
  auto b1 = static_cast<uint8_t>((*head)[1]);
  WsFrame frame;
  frame.fin = b0 & 0x80;
  frame.op = static_cast<WsOpcode>(b0 & 0x0f);
  if (b0 & 0x70) return protocolError("reserved bits set");
  if (b1 & 0x80) return protocolError("masked frame from server");
  uint64_t len = b1 & 0x7f;
  if (len >= 126) {
    auto ext = take(len == 126 ? 2 : 8);
    if (!ext) return fail(ext.error());
    len = 0;
    for (char c : *ext) len = (len << 8) | static_cast<uint8_t>(c);
  }
  bool control = frame.op >= kWsClose;
  if (control && (!frame.fin || len > 125)) return protocolError("invalid control frame");
  if (len >> 63) return protocolError("frame length with its top bit set");
  // Written so that a huge length cannot wrap the sum around.
  if (len > kMaxWebSocketMessageBytes || messageBytes > kMaxWebSocketMessageBytes - len)
    return protocolError("message too large");
  auto payload = take(static_cast<size_t>(len));
  if (!payload) return fail(payload.error());
  frame.payload = std::move(*payload);
  return frame;
}

Result<std::optional<WebSocketMessage>> WsMessageJoiner::add(WsFrame frame) {
  switch (frame.op) {
    case kWsText:
    case kWsBinary:
      if (inMessage_) return protocolError("new message inside a fragmented one");
      inMessage_ = true;
      msg_.binary = frame.op == kWsBinary;
      msg_.data = std::move(frame.payload);
      break;
    case kWsContinuation:
      if (!inMessage_) return protocolError("continuation without a message");
      msg_.data += frame.payload;
      break;
    default:
      return protocolError("unknown opcode " + std::to_string(frame.op));
  }
  if (!frame.fin) return std::nullopt;
  inMessage_ = false;
  return std::exchange(msg_, {});
}

}  // namespace cv::net
