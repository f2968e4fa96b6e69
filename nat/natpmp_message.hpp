#pragma once
// NAT-PMP (RFC 6886) requests and replies: the router's external address and a UDP port
// mapping. Replies are read only within their bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::nat {

inline constexpr size_t kNatPmpExternalReplyBytes = 12;
inline constexpr size_t kNatPmpMapReplyBytes = 16;

std::string natpmpExternalAddressRequest();  // version 0, opcode 0
// Version 0, opcode 1 (UDP), reserved, internal port, suggested external port, lifetime.
std::string natpmpMapRequest(uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetimeSec);

// A reply answers `request` when it has at least `minBytes` and its opcode is the
// request's plus 128.
bool natpmpReplyAnswers(std::string_view reply, std::string_view request, size_t minBytes);

// The external IPv4 address (bytes 8-11); a non-zero result code: "external-address result %d".
Result<std::string> parseNatPmpExternalAddress(std::string_view reply);
// The mapped external port (bytes 10-11); a non-zero result code: "map result %d".
Result<int> parseNatPmpMapReply(std::string_view reply);

}  // namespace cv::nat
