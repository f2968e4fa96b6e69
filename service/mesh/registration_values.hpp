#pragma once
// Values a registration hands to the WireGuard device and the route table, each in a type
// that can only hold a checked value: a peer key as 64 lower-case hex digits, an endpoint
// free of white space, control characters and '=', and advertised subnets that cannot take
// over the default route, the mesh range or loopback. A configuration text is built only
// from these, so no value from outside can add a line to it.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace cv::mesh {

class WgKey {
 public:
  // A standard-Base64 key of exactly 32 bytes.
  static std::optional<WgKey> fromBase64(std::string_view base64Key);
  // 64 hex digits in either case.
  static std::optional<WgKey> fromHex(std::string_view hex);
  const std::string& hex() const { return hex_; }
  std::string base64() const;
  auto operator<=>(const WgKey&) const = default;

 private:
  explicit WgKey(std::string hex) : hex_(std::move(hex)) {}
  std::string hex_;
};

// "host:port" as checkHostPort accepts it; an IPv6 host keeps its brackets.
class Endpoint {
 public:
  static Result<Endpoint> parse(std::string_view text);
  const std::string& text() const { return text_; }
  std::string_view host() const { return std::string_view(text_).substr(0, colon_); }
  std::string_view port() const { return std::string_view(text_).substr(colon_ + 1); }
  // An IPv4 address or a bracketed IPv6 one, so the device takes it without a lookup.
  bool hostIsAddress() const;
  bool operator==(const Endpoint&) const = default;

 private:
  Endpoint(std::string text, size_t colon) : text_(std::move(text)), colon_(colon) {}
  std::string text_;
  size_t colon_ = 0;
};

// A subnet a peer advertises (or this device, as a VPN gateway). Refused: not an IPv4
// network in CIDR form, a prefix of length 0, and any overlap with the mesh range
// 100.64.0.0/10 or loopback 127.0.0.0/8. Host bits are cleared ("10.2.0.5/16" is
// 10.2.0.0/16, as WireGuard itself would read it); `hadHostBits` says so for the log.
struct AdvertisedSubnet {
  Cidr cidr;
  bool hadHostBits = false;
};
Result<AdvertisedSubnet> checkAdvertisedSubnet(std::string_view text);

// A device name for log lines: control characters become '?', so a name cannot start a
// forged line of its own.
std::string printableName(std::string_view name);

}  // namespace cv::mesh
