/*
 * Checks relay endpoints and builds the texts that configure the relay peer. An endpoint must pass
 * WgEndpoint::parse before either builder can take it, so the builders join values without
 * checking them again.
 */
#include "service/mesh/relay_peer_text.hpp"

#include <charconv>


namespace cv::mesh {

Result<WgEndpoint> WgEndpoint::parse(std::string_view text) {
  auto bad = [&](std::string why) { return fail("endpoint \"" + std::string(text) + "\": " + why); };
  // The last colon, since a bracketed IPv6 host has its own: "[fd00::1]:51820" splits into
  // "[fd00::1]" and "51820".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("want ip:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole port text. For "51820\nremove=true" parsing stops at the line
  // break, so it is refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return bad("bad port");
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return bad("not an IP address");
  } else if (!Ipv4::parse(host)) {
    return bad("not an IP address");
  }
  return WgEndpoint(std::string(text));
}

std::string relayPeerText(const WgKey& key, const std::vector<Cidr>& allowed, int keepalive,
                          const WgEndpoint& endpoint) {
  std::string text = "public_key=" + key.hex() + "\n";
  for (const auto& prefix : allowed) text += "allowed_ip=" + prefix.toString() + "\n";
  text += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  text += "endpoint=" + endpoint.text() + "\n";
  return text;
}

std::string relayReEndpointText(const WgKey& key, const WgEndpoint& endpoint, int keepalive) {
  // Removal comes first, so the peer's earlier allowed IPs go too; subnets return with the next
  // relayPeerText.
  return "public_key=" + key.hex() + "\nremove=true\n" +  //
         "public_key=" + key.hex() + "\nendpoint=" + endpoint.text() + "\nallowed_ip=" + kMeshRange.toString() +
         "\npersistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
}

}  // namespace cv::mesh
