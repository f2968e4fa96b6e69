#pragma once
// STUN binding messages (RFC 5389) as this device uses them: a 20-byte binding request, and
// the public address read from a binding success reply's XOR-MAPPED-ADDRESS (IPv4 only).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::nat {

inline constexpr size_t kStunHeaderBytes = 20;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;

using StunTransactionId = std::array<uint8_t, 12>;

// Type 0x0001, length 0, the magic cookie and `id`, big-endian.
std::string stunBindingRequest(const StunTransactionId& id);

// The mapped address as "ip:port". Errors: "response too short: %d bytes", "unexpected STUN
// response type: 0x%04x", "transaction ID mismatch", "no XOR-MAPPED-ADDRESS in response".
// Only the bytes of `reply` are read: a message or attribute length that runs past them
// ends the walk there.
Result<std::string> parseStunBindingResponse(std::string_view reply, const StunTransactionId& id);

// For a STUN server: the transaction id of a binding request (type 0x0001, the magic
// cookie, at least the header), or none.
std::optional<StunTransactionId> parseStunBindingRequest(std::string_view request);
// The binding success reply to `id` with XOR-MAPPED-ADDRESS `ip`:`port`.
std::string stunBindingSuccess(const StunTransactionId& id, std::string_view ip, int port);

}  // namespace cv::nat
