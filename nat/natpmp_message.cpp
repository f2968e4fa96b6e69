/*
 * Builds NAT-PMP requests and decodes replies as big-endian bytes held in strings, with no I/O and
 * no state. natpmpReplyAnswers matches a reply to its request by length and opcode. The parsers
 * check the length again, then the result code, before they read a value.
 */
#include "nat/natpmp_message.hpp"

#include <fmt/format.h>

#include "base/ip.hpp"

namespace cv::nat {
namespace {

constexpr uint8_t kOpExternalAddress = 0;
constexpr uint8_t kOpMapUdp = 1;
constexpr uint8_t kReplyBit = 128;

uint16_t be16(std::string_view b, size_t at) {
  // The uint8_t casts keep a negative char from sign-extending over the high byte: CA 6C gives
  // 51820. The caller must have checked that at + 1 is in range.
  return static_cast<uint16_t>((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

void putBe16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}

}  // namespace

std::string natpmpExternalAddressRequest() { return std::string{char(0), char(kOpExternalAddress)}; }

std::string natpmpMapRequest(uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetimeSec) {
  std::string out{char(0), char(kOpMapUdp), char(0), char(0)};
  putBe16(out, internalPort);
  putBe16(out, suggestedPort);
  // High half first: 3600 goes out as 00 00 0E 10.
  putBe16(out, uint16_t(lifetimeSec >> 16));
  putBe16(out, uint16_t(lifetimeSec & 0xffff));
  return out;
}

bool natpmpReplyAnswers(std::string_view reply, std::string_view request, size_t minBytes) {
  if (reply.size() < minBytes || reply.size() < 2 || request.size() < 2) return false;
  return uint8_t(reply[1]) == uint8_t(uint8_t(request[1]) + kReplyBit);
}

Result<std::string> parseNatPmpExternalAddress(std::string_view reply) {
  if (reply.size() < kNatPmpExternalReplyBytes) return fail(fmt::format("reply too short: {} bytes", reply.size()));
  if (auto code = be16(reply, 2); code != 0) return fail(fmt::format("external-address result {}", code));
  // Widened before the shift, since a 16-bit value promoted to int could overflow.
  Ipv4 ip{(uint32_t(be16(reply, 8)) << 16) | be16(reply, 10)};
  return ip.toString();
}

Result<int> parseNatPmpMapReply(std::string_view reply) {
  if (reply.size() < kNatPmpMapReplyBytes) return fail(fmt::format("reply too short: {} bytes", reply.size()));
  if (auto code = be16(reply, 2); code != 0) return fail(fmt::format("map result {}", code));
  return int(be16(reply, 10));
}

}  // namespace cv::nat
