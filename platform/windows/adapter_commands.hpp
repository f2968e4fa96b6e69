#pragma once
// The Windows command lines behind AdapterConfig for the mesh adapter, as pure functions so
// that their exact form is tested on every platform. Values reach them already checked
// (IPv4 addresses, interface names of our own).
#include <string>
#include <string_view>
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
// route delete <ip> (the rebuild's removal of LAN host routes)
std::vector<std::string> routeDeleteHostArgs(Ipv4 ip);
// route delete <ip> mask 255.255.255.255 (the LAN host routes' removal at stop)
std::vector<std::string> routeDeleteHostMaskArgs(Ipv4 ip);
// route add <ip> mask 255.255.255.255 <ip> IF <index>: on-link through that interface.
std::vector<std::string> routeAddOnLinkHostArgs(Ipv4 ip, int interfaceIndex);

// netsh interface ipv4 add route prefix=<cidr> interface=<iface> store=active
std::vector<std::string> netshAddRouteArgs(const Cidr& prefix, const std::string& iface);
// netsh interface ipv4 delete route prefix=<cidr> interface=<iface>
std::vector<std::string> netshDeleteRouteArgs(const Cidr& prefix, const std::string& iface);
// A failed netsh route add whose output says the route is already there.
bool netshRouteAlreadyExists(std::string_view output);
// The PowerShell script that exits 0 exactly when a route to `prefix` is on `iface`.
std::string routePresentScript(const Cidr& prefix, const std::string& iface);
// The PowerShell script that removes WireGuard adapters whose names match `namePrefix`*
// and writes how many it found.
std::string staleAdapterSweepScript(const std::string& namePrefix);

}  // namespace cv::platform::windows
