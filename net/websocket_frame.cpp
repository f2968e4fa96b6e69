/*
 * Encodes WebSocket frames, reads them back from a byte stream and joins fragments into messages.
 * On the reading side WsFrameReader::next yields one frame, and data frames then go to
 * WsMessageJoiner::add, whose bytes() is the size that next() needs to apply the limit to a whole
 * message. Control frames must be handled before the joiner, which rejects their opcodes. Reader
 * and joiner keep state between calls without locking, so each serves one stream and one thread at
 * a time.
 */
#include "net/websocket_frame.hpp"

#include <cstring>

#include "net/crypto.hpp"

namespace cv::net {
namespace {

// The sentinel as cause separates a breach by the peer from a read failure, which is passed on
// unchanged.
std::unexpected<Error> protocolError(std::string what) {
  return fail(Error::withCause(std::move(what), errWebSocketProtocol()));
}

}  // namespace

const Error& errWebSocketProtocol() {
  static const Error e = Error::sentinel("websocket protocol error");
  return e;
}

// The FIN bit is set on every frame, so messages are never sent in fragments. The length takes the
// shortest form, high byte first: 5 fits in the second byte, 300 is written as 126 then 0x01 0x2c,
// and 70000 as 127 then eight bytes.
void appendWsFrame(std::string& out, WsOpcode op, std::string_view payload, WsSender sender) {
  const uint8_t maskBit = sender == WsSender::kClient ? 0x80 : 0;
  out += static_cast<char>(0x80 | op);
  uint64_t len = payload.size();
  if (len < 126) {
    out += static_cast<char>(maskBit | len);
  } else if (len <= 0xffff) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xff);
  }
  if (!maskBit) {
    out += payload;
    return;
  }
  std::string mask = randomBytes(4);
  out += mask;
  // An offset, not a pointer, because appending the payload may move the string's storage.
  size_t start = out.size();
  out += payload;
  // Eight bytes at a time: a datagram tunnel masks every packet it sends.
  char* p = out.data() + start;
  uint64_t wide;
  char pattern[8];
  // The four mask bytes twice over. Copying pattern and data with memcpy keeps their byte order on
  // any machine and needs no alignment.
  for (int i = 0; i < 8; i++) pattern[i] = mask[i % 4];
  std::memcpy(&wide, pattern, 8);
  size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= wide;
    std::memcpy(p + i, &word, 8);
  }
  // The loop above stops at a multiple of 8, so the mask stays in step: of 13 bytes, the last five
  // use mask bytes 0, 1, 2, 3 and 0.
  for (; i < payload.size(); ++i) p[i] ^= mask[i % 4];
}

std::string encodeWsFrame(WsOpcode op, std::string_view payload, WsSender sender) {
  std::string frame;
  // The longest header is 14 bytes: 2 fixed, 8 of length and 4 of mask.
  frame.reserve(payload.size() + 14);
  appendWsFrame(frame, op, payload, sender);
  return frame;
}

std::string wsClosePayload(uint16_t code, std::string_view reason) {
  constexpr size_t kMaxReason = 123;  // a control frame carries 125 bytes at most
  // High byte first: 1000 becomes 0x03 0xe8. With these two bytes, 123 are left for the reason.
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  out += reason.substr(0, kMaxReason);
  return out;
}

Result<std::string> WsFrameReader::take(size_t n) {
  // Bytes from `pos_` on are unread. Used ones are erased only when more input is needed, so small
  // frames that arrived together are taken without moving the buffer. Whatever a read brings
  // beyond `n` waits for the next call.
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

// Checks run in the order the bytes arrive, so a bad or oversized frame fails before its payload
// is read. After an error the stream may stand in the middle of a frame, so reading cannot resume.
Result<WsFrame> WsFrameReader::next(size_t messageBytes) {
  auto head = take(2);
  if (!head) return fail(head.error());
  auto b0 = static_cast<uint8_t>((*head)[0]);
  auto b1 = static_cast<uint8_t>((*head)[1]);
  WsFrame frame;
  frame.fin = b0 & 0x80;
  frame.op = static_cast<WsOpcode>(b0 & 0x0f);
  if (b0 & 0x70) return protocolError("reserved bits set");
  const bool masked = b1 & 0x80;
  if (sender_ == WsSender::kServer && masked) return protocolError("masked frame from server");
  if (sender_ == WsSender::kClient && !masked) return protocolError("unmasked frame from client");
  uint64_t len = b1 & 0x7f;
  // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes.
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
  if (len > maxMessageBytes_ || messageBytes > maxMessageBytes_ - len)
    return protocolError("message too large");
  std::string mask;
  if (masked) {
    auto key = take(4);
    if (!key) return fail(key.error());
    mask = std::move(*key);
  }
  auto payload = take(static_cast<size_t>(len));
  if (!payload) return fail(payload.error());
  frame.payload = std::move(*payload);
  if (masked)
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  return frame;
}

// Text "Hel" without FIN returns nullopt; a continuation "lo" with FIN then returns "Hello". The
// first frame alone decides whether the message is binary.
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
  // Leaves an empty message behind, so bytes() is 0 again when the next one starts.
  return std::exchange(msg_, {});
}

}  // namespace cv::net
