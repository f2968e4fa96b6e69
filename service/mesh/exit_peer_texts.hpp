#pragma once
// What the exit client gives its gateway peer, built from checked values only (a key and an
// IPv4 address), so no value can add a line to the text.
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "service/mesh/registration_values.hpp"

namespace cv::mesh {

// The gateway's mesh address as a /32, then 0.0.0.0/0: its allowed IPs while it carries
// this device's internet traffic.
std::vector<Cidr> exitAllTrafficPrefixes(Ipv4 gatewayMeshIp);

// "public_key=%s\nreplace_allowed_ips=true\nallowed_ip=%s/32\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=%d\n"
std::string exitAllTrafficText(const WgKey& gateway, Ipv4 gatewayMeshIp, int keepaliveSec);
// "public_key=%s\nreplace_allowed_ips=true\nallowed_ip=%s/32\npersistent_keepalive_interval=%d\n"
std::string exitHostOnlyText(const WgKey& gateway, Ipv4 gatewayMeshIp, int keepaliveSec);

}  // namespace cv::mesh
