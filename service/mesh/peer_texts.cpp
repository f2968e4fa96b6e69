/*
 * Builds the key=value texts that set, switch or remove one WireGuard peer. The public_key line
 * comes first because it selects the peer that the following lines apply to.
 */
#include "service/mesh/peer_texts.hpp"

namespace cv::mesh {

std::string probePeerText(const WgKey& key, int keepaliveSec, const Endpoint& resolvedEndpoint) {
  return "public_key=" + key.hex() + "\npersistent_keepalive_interval=" + std::to_string(keepaliveSec) +
         "\nendpoint=" + resolvedEndpoint.text() + "\n";
}

std::string peerAllowedIpsText(const WgKey& key, const std::string& allowedIpLines, int keepaliveSec) {
  // replace_allowed_ips must precede the allowed_ip lines, since it clears the list they then
  // fill. The lines passed in must be empty or end in a newline, or the keepalive would run into
  // the last prefix.
  return "public_key=" + key.hex() + "\nreplace_allowed_ips=true\n" + allowedIpLines +
         "persistent_keepalive_interval=" + std::to_string(keepaliveSec) + "\n";
}

std::string removePeerText(const WgKey& key) { return "public_key=" + key.hex() + "\nremove=true\n"; }

std::string allowedIpLines(const std::vector<Cidr>& prefixes) {
  std::string out;
  for (const auto& p : prefixes) out += "allowed_ip=" + p.toString() + "\n";
  return out;
}

}  // namespace cv::mesh
