#pragma once
// The relay peer's configuration texts. Every value in them comes through a type that was
// checked when it was made, so nothing from a registration can add a line of its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "service/mesh/registration_values.hpp"

namespace cv::mesh {

// The mesh range: always among the relay peer's allowed IPs.
inline const Cidr kMeshRange{Ipv4{(100u << 24) | (64u << 16)}, 10};

// An endpoint WireGuard accepts: an IPv4 address or a bracketed IPv6 address, and a port.
class WgEndpoint {
 public:
  static Result<WgEndpoint> parse(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  explicit WgEndpoint(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Adds the relay peer or refreshes it without replacing its earlier allowed IPs:
// "public_key=<hex>\n", one "allowed_ip=<network>\n" line each, then the keepalive and the
// endpoint.
std::string relayPeerText(const WgKey& key, const std::vector<Cidr>& allowed, int keepalive,
                          const WgEndpoint& endpoint);

// Moves the relay peer to another endpoint in one operation: removes it and adds it again
// with the mesh range and the keepalive.
std::string relayReEndpointText(const WgKey& key, const WgEndpoint& endpoint, int keepalive);

}  // namespace cv::mesh
