#pragma once
// The configuration texts that put a peer on its direct path or take it off again. They take
// checked values only (a key, a resolved endpoint, prefixes), so every value is one line.
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "service/mesh/registration_values.hpp"

namespace cv::mesh {

// Probe: the peer gets its endpoint and a keepalive, no allowed IPs.
// "public_key=%s\npersistent_keepalive_interval=%d\nendpoint=%s\n"
std::string probePeerText(const WgKey& key, int keepaliveSec, const Endpoint& resolvedEndpoint);

// The peer's allowed IPs become exactly `allowedIpLines` (built by buildAllowedIPs or
// allowedIpLines; may be empty): the switch-to-direct text, and with no lines the downgrade.
// "public_key=%s\nreplace_allowed_ips=true\n%spersistent_keepalive_interval=%d\n"
std::string peerAllowedIpsText(const WgKey& key, const std::string& allowedIpLines, int keepaliveSec);

// "public_key=%s\nremove=true\n"
std::string removePeerText(const WgKey& key);

// One "allowed_ip=" line per prefix, in order.
std::string allowedIpLines(const std::vector<Cidr>& prefixes);

}  // namespace cv::mesh
