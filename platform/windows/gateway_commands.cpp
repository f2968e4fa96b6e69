/*
 * Turns a gateway role or an interface alias into PowerShell text and runs nothing itself.
 * Creation and removal take the NetNat name from the same lookup, so what one role creates, the
 * same role can remove. The alias is the one piece of free text, and it is checked and quoted
 * before it enters a script.
 */
#include "platform/windows/gateway_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/windows/netconfig_commands.hpp"

namespace cv::platform::windows {

const char* gatewayNatName(GatewayRole role) {
  // Every role other than Exit gets the VPN name, so a role added later would share that NetNat
  // until it has its own case.
  return role == GatewayRole::Exit ? kExitGatewayNat : kVpnGatewayNat;
}

std::string wanAliasScript() {
  return "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Where-Object { "
         "$_.InterfaceAlias -notlike '*CorVane*' -and $_.InterfaceAlias -notlike '*Wintun*' } | Sort-Object "
         "-Property RouteMetric | Select-Object -First 1 -ExpandProperty InterfaceAlias)";
}

Result<std::string> forwardingScript(std::string_view alias) {
  // psQuote only doubles quote marks and copies a newline unchanged, so control characters have to
  // be refused here.
  if (alias.empty() || hasControlChars(alias)) return fail("invalid interface alias " + goQuote(alias));
  return fmt::format("Set-NetIPInterface -InterfaceAlias '{}' -Forwarding Enabled -ErrorAction SilentlyContinue",
                     psQuote(alias));
}

std::string natRemoveScript(GatewayRole role) {
  return fmt::format("Remove-NetNat -Name '{}' -Confirm:$false -ErrorAction SilentlyContinue", gatewayNatName(role));
}

std::string natCreateScript(GatewayRole role) {
  return fmt::format("New-NetNat -Name '{}' -InternalIPInterfaceAddressPrefix '{}' -ErrorAction Stop",
                     gatewayNatName(role), kMeshPrefix);
}

std::string natCoversMeshPrefixScript() {
  // fmt reads {{ and }} as literal braces; only the single {} takes the prefix. The comparison is
  // on the exact prefix text, so a NetNat for a smaller range inside it does not count.
  return fmt::format(
      "if ((Get-NetNat | Where-Object {{$_.InternalIPInterfaceAddressPrefix -eq '{}'}}).Count -gt 0) {{exit 0}} "
      "else {{exit 1}}",
      kMeshPrefix);
}

}  // namespace cv::platform::windows
