#include "nat/lan_address.hpp"

#include <optional>

#include "base/ip.hpp"
#include "base/text.hpp"

namespace cv::nat {
namespace {

bool virtualOrTunnelName(std::string_view name) {
  auto lower = toLower(name);
  if (startsWith(lower, "wg")) return true;
  for (const char* word : {"tun", "tailscale", "corvane", "vethernet", "vmware", "virtualbox", "docker", "vbox", "ppp"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool privateRange(Ipv4 ip) {
  for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"})
    if (Cidr::parse(range)->contains(ip)) return true;
  return false;
}

// The interface's first private address on a network of at least 4 addresses.
std::optional<std::string> lanAddressOf(const platform::InterfaceInfo& iface) {
  for (size_t i = 0; i < iface.ipv4.size(); i++) {
    auto ip = Ipv4::parse(iface.ipv4[i]);
    // Without a known prefix the address counts as a host address (/32): not a LAN.
    int bits = i < iface.ipv4PrefixBits.size() ? iface.ipv4PrefixBits[i] : 32;
    if (ip && privateRange(*ip) && bits <= 30) return ip->toString();
  }
  return std::nullopt;
}

}  // namespace

std::string detectLANIP(const std::vector<platform::InterfaceInfo>& interfaces) {
  for (const auto& iface : interfaces) {
    if (iface.loopback || !iface.up || iface.pointToPoint || virtualOrTunnelName(iface.name)) continue;
    if (auto ip = lanAddressOf(iface)) return *ip;
  }
  return "";
}

}  // namespace cv::nat
