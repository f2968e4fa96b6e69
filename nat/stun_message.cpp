/*
 * Builds and reads STUN binding messages as byte strings, without touching a socket. Both
 * directions share one layout: type at byte 0, length at 2, magic cookie at 4, transaction id at
 * 8, attributes from 20. A client sends stunBindingRequest and reads the answer with
 * parseStunBindingResponse; a server does the reverse with parseStunBindingRequest and
 * stunBindingSuccess. The transaction id ties a reply to its request.
 */
#include "nat/stun_message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ip.hpp"

namespace cv::nat {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIpv4 = 0x01;

// Reads two bytes without a bounds check, so callers must check the size first. The uint8_t casts
// keep a char of 0x80 or more from being sign-extended.
uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}
uint32_t be32(std::string_view b, size_t at) { return (uint32_t(be16(b, at)) << 16) | be16(b, at + 2); }

void putBe16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}

}  // namespace

std::string stunBindingRequest(const StunTransactionId& id) {
  std::string out;
  putBe16(out, kBindingRequest);
  putBe16(out, 0);
  putBe16(out, uint16_t(kStunMagicCookie >> 16));
  putBe16(out, uint16_t(kStunMagicCookie & 0xffff));
  for (uint8_t b : id) out.push_back(char(b));
  return out;
}

Result<std::string> parseStunBindingResponse(std::string_view reply, const StunTransactionId& id) {
  if (reply.size() < kStunHeaderBytes) return fail(fmt::format("response too short: {} bytes", reply.size()));
  uint16_t type = be16(reply, 0);
  if (type != kBindingSuccess) return fail(fmt::format("unexpected STUN response type: 0x{:04x}", type));
  // The id starts at byte 8, after type, length and cookie.
  if (!std::equal(id.begin(), id.end(), reply.begin() + 8,
                  [](uint8_t a, char b) { return a == uint8_t(b); }))
    return fail("transaction ID mismatch");

  // The declared length is the sender's claim; only what arrived is read.
  size_t end = kStunHeaderBytes + std::min<size_t>(be16(reply, 2), reply.size() - kStunHeaderBytes);
  size_t at = kStunHeaderBytes;
  // `at` never passes `end`, so the unsigned subtraction cannot wrap; 4 bytes are the attribute's
  // type and length.
  while (end - at >= 4) {
    uint16_t attrType = be16(reply, at);
    size_t attrLen = be16(reply, at + 2);
    size_t value = at + 4;
    if (attrLen > end - value) break;
    if (attrType == kXorMappedAddress && attrLen >= 8 && uint8_t(reply[value + 1]) == kFamilyIpv4) {
      // The port is XORed with the cookie's upper half: 0xEB7E ^ 0x2112 = 0xCA6C, port 51820.
      int port = be16(reply, value + 2) ^ uint16_t(kStunMagicCookie >> 16);
      Ipv4 ip{be32(reply, value + 4) ^ kStunMagicCookie};
      return fmt::format("{}:{}", ip.toString(), port);
    }
    // Values are padded to a multiple of 4, which the attribute length leaves out: length 5
    // advances by 8.
    size_t padded = (attrLen + 3) & ~size_t(3);
    if (padded > end - value) break;
    at = value + padded;
  }
  return fail("no XOR-MAPPED-ADDRESS in response");
}

std::optional<StunTransactionId> parseStunBindingRequest(std::string_view request) {
  // The size test must come first, since be16 and be32 read without checking.
  if (request.size() < kStunHeaderBytes || be16(request, 0) != kBindingRequest || be32(request, 4) != kStunMagicCookie)
    return std::nullopt;
  StunTransactionId id{};
  for (size_t i = 0; i < id.size(); i++) id[i] = uint8_t(request[8 + i]);
  return id;
}

std::string stunBindingSuccess(const StunTransactionId& id, std::string_view ip, int port) {
  uint32_t address = Ipv4::parse(ip).value_or(Ipv4{}).value ^ kStunMagicCookie;
  std::string out;
  putBe16(out, kBindingSuccess);
  putBe16(out, 12);  // one attribute: 4 bytes of header, 8 of value
  putBe16(out, uint16_t(kStunMagicCookie >> 16));
  putBe16(out, uint16_t(kStunMagicCookie & 0xffff));
  for (uint8_t b : id) out.push_back(char(b));
  putBe16(out, kXorMappedAddress);
  putBe16(out, 8);
  // Written as 16 bits, this gives the zero byte and then the family byte that the parser reads at
  // value + 1.
  putBe16(out, kFamilyIpv4);
  putBe16(out, uint16_t(port ^ (kStunMagicCookie >> 16)));
  putBe16(out, uint16_t(address >> 16));
  putBe16(out, uint16_t(address & 0xffff));
  return out;
}

}  // namespace cv::nat
