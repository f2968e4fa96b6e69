/*
 * Converts frame headers to and from their 12 wire bytes by shifting, so the result does not
 * depend on the host's byte order. Decoding checks length, version and type; flags, stream id and
 * length pass through unchecked for the caller to judge.
 */
#include "yamux/frame.hpp"

namespace cv::yamux {
namespace {

void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
// Reads n bytes, at most 4, big-endian; the caller makes sure they exist. The cast to uint8_t
// stops a byte such as 0x80 from being sign-extended over the higher bits.
uint32_t get(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

HeaderBytes encodeHeader(const Header& h) {
  HeaderBytes b{};
  b[0] = static_cast<char>(h.version);
  b[1] = static_cast<char>(h.type);
  put16(&b[2], h.flags);
  put32(&b[4], h.streamId);
  put32(&b[8], h.length);
  return b;
}

void appendHeader(std::string& out, const Header& h) {
  auto b = encodeHeader(h);
  out.append(b.data(), b.size());
}

Result<Header> decodeHeader(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return fail("yamux: short header");
  Header h;
  h.version = static_cast<uint8_t>(bytes[0]);
  if (h.version != kProtocolVersion) return fail("yamux: invalid protocol version " + std::to_string(h.version));
  uint8_t type = static_cast<uint8_t>(bytes[1]);
  // Relies on GoAway being the highest value and on the types having no gaps.
  if (type > static_cast<uint8_t>(FrameType::GoAway)) return fail("yamux: invalid message type " + std::to_string(type));
  h.type = static_cast<FrameType>(type);
  h.flags = static_cast<uint16_t>(get(bytes, 2, 2));
  h.streamId = get(bytes, 4, 4);
  h.length = get(bytes, 8, 4);
  return h;
}

}  // namespace cv::yamux
