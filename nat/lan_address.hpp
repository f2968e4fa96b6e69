#pragma once
// This device's address on its local network: registration offers it to peers on the same
// LAN, and UPnP maps the WireGuard port to it.
#include <string>
#include <vector>

#include "platform/adapter_config.hpp"

namespace cv::nat {

// Walks the interfaces in the order given, skipping loopback, down and point-to-point ones
// and those whose lower-cased name starts with "wg" or contains "tun", "tailscale",
// "corvane", "vethernet", "vmware", "virtualbox", "docker", "vbox" or "ppp". On the first
// remaining interface that has one, the first IPv4 address in 10/8, 172.16/12 or
// 192.168/16 whose prefix is at most 30 bits. Nothing found: "".
std::string detectLANIP(const std::vector<platform::InterfaceInfo>& interfaces);

}  // namespace cv::nat
