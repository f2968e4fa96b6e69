/*
 * Builds the netsh and route argument lists and two PowerShell scripts for the mesh adapter;
 * nothing here runs them. In the lists a value is an element of its own or the tail of a
 * name=value element, so interface names get no quoting here. The scripts are single strings, so
 * names placed inside them go through psQuote.
 */
#include "platform/windows/adapter_commands.hpp"

#include "platform/windows/netconfig_commands.hpp"

namespace cv::platform::windows {

std::string prefixMask(int prefixBits) {
  // Shifting a 32-bit value by 32 is undefined, so lengths up to 0 and from 32 upwards are
  // answered before the shift. For 24 the shift is 8, giving 0xFFFFFF00, or 255.255.255.0.
  uint32_t mask = prefixBits <= 0 ? 0 : prefixBits >= 32 ? ~uint32_t(0) : ~uint32_t(0) << (32 - prefixBits);
  return Ipv4{mask}.toString();
}

std::vector<std::string> netshDeleteAddressArgs(const std::string& iface, Ipv4 ip) {
  return {"netsh", "interface", "ip", "delete", "address", iface, ip.toString()};
}

std::vector<std::string> netshAddAddressArgs(const std::string& iface, Ipv4 ip, int prefixBits) {
  return {"netsh", "interface", "ip", "add", "address", iface, ip.toString(), prefixMask(prefixBits)};
}

std::vector<std::string> netshDeleteEchoRuleArgs() {
  // The rule is found by name alone, so this must stay the name that netshAddEchoRuleArgs uses.
  return {"netsh", "advfirewall", "firewall", "delete", "rule", std::string("name=") + kMeshEchoRuleName};
}

std::vector<std::string> netshAddEchoRuleArgs(Ipv4 ip) {
  return {"netsh", "advfirewall", "firewall", "add", "rule", std::string("name=") + kMeshEchoRuleName,
          "protocol=icmpv4:8,any", "dir=in", "action=allow", "localip=" + ip.toString()};
}

std::vector<std::string> routeDeleteHostArgs(Ipv4 ip) { return {"route", "delete", ip.toString()}; }

std::vector<std::string> routeDeleteHostMaskArgs(Ipv4 ip) {
  return {"route", "delete", ip.toString(), "mask", "255.255.255.255"};
}

std::vector<std::string> routeAddOnLinkHostArgs(Ipv4 ip, int interfaceIndex) {
  return {"route", "add", ip.toString(), "mask", "255.255.255.255", ip.toString(), "IF", std::to_string(interfaceIndex)};
}

std::vector<std::string> netshAddRouteArgs(const Cidr& prefix, const std::string& iface) {
  // store=active keeps the route out of the persistent store, so it does not survive a restart.
  return {"netsh", "interface", "ipv4", "add", "route", "prefix=" + prefix.toString(), "interface=" + iface, "store=active"};
}

std::vector<std::string> netshDeleteRouteArgs(const Cidr& prefix, const std::string& iface) {
  return {"netsh", "interface", "ipv4", "delete", "route", "prefix=" + prefix.toString(), "interface=" + iface};
}

bool netshRouteAlreadyExists(std::string_view output) { return output.find("already exists") != std::string_view::npos; }

std::string routePresentScript(const Cidr& prefix, const std::string& iface) {
  return "if ((Get-NetRoute -DestinationPrefix '" + prefix.toString() +
         "' -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceAlias -eq '" + psQuote(iface) +
         "' }).Count -gt 0) { exit 0 } else { exit 1 }";
}

std::string staleAdapterSweepScript(const std::string& namePrefix) {
  // The count is taken before the removal loop, and pnputil's own output goes to Out-Null so that
  // it does not mix with the number.
  return "$stale = Get-NetAdapter | Where-Object { $_.InterfaceDescription -like 'WireGuard*' -and $_.Name -like '" +
         psQuote(namePrefix) +
         "*' };$n = ($stale | Measure-Object).Count;foreach ($a in $stale) { pnputil /remove-device $a.PnpDeviceID | "
         "Out-Null };Write-Output $n";
}

}  // namespace cv::platform::windows
