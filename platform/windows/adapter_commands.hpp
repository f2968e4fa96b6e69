#pragma once
// The Windows command lines behind AdapterConfig for the mesh adapter, as pure functions so
// that their exact form is tested on every platform. Values reach them already checked
// (IPv4 addresses, interface names of our own).
#include <string>
#include <vector>

#include "base/ip.hpp"

namespace cv::platform::windows {

inline constexpr const char* kMeshEchoRuleName = "Corvane Mesh ICMPv4";

// "255.255.255.0" for 24.
std::string prefixMask(int prefixBits);

// netsh interface ip delete|add address <iface> <ip> [<mask>]
std::vector<std::string> netshDeleteAddressArgs(const std::string& iface, Ipv4 ip);
std::vector<std::string> netshAddAddressArgs(const std::string& iface, Ipv4 ip, int prefixBits);
// netsh advfirewall firewall delete|add rule for inbound echo requests to `ip`.
std::vector<std::string> netshDeleteEchoRuleArgs();
std::vector<std::string> netshAddEchoRuleArgs(Ipv4 ip);
// route delete <ip>
std::vector<std::string> routeDeleteHostArgs(Ipv4 ip);
// The PowerShell script that removes WireGuard adapters whose names match `namePrefix`*
// and writes how many it found.
std::string staleAdapterSweepScript(const std::string& namePrefix);

}  // namespace cv::platform::windows
