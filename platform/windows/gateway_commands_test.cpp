/*
 * Pins the gateway scripts character by character and checks how an interface alias gets into one.
 * Nothing is executed, so the tests need neither Windows nor PowerShell. A change to a flag, a
 * space or a NetNat name has to be made here as well.
 */
#include "platform/windows/gateway_commands.hpp"

#include <gtest/gtest.h>

namespace cv::platform::windows {
namespace {

// The texts are compared whole, written out here as PowerShell receives them.
TEST(WindowsGatewayCommands, ExactTexts) {
  EXPECT_EQ(wanAliasScript(),
            "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Where-Object { "
            "$_.InterfaceAlias -notlike '*CorVane*' -and $_.InterfaceAlias -notlike '*Wintun*' } | Sort-Object "
            "-Property RouteMetric | Select-Object -First 1 -ExpandProperty InterfaceAlias)");
  // The space in the alias needs no escape, since the single quotes already keep it one value.
  EXPECT_EQ(forwardingScript("Ethernet 2").value(),
            "Set-NetIPInterface -InterfaceAlias 'Ethernet 2' -Forwarding Enabled -ErrorAction SilentlyContinue");
  EXPECT_EQ(natRemoveScript(GatewayRole::Exit),
            "Remove-NetNat -Name 'CorvaneExitGateway' -Confirm:$false -ErrorAction SilentlyContinue");
  EXPECT_EQ(natRemoveScript(GatewayRole::Vpn),
            "Remove-NetNat -Name 'CorvaneVPNGateway' -Confirm:$false -ErrorAction SilentlyContinue");
  // The mesh range is spelled out instead of using kMeshPrefix, so a change of that constant fails
  // here.
  EXPECT_EQ(natCreateScript(GatewayRole::Exit),
            "New-NetNat -Name 'CorvaneExitGateway' -InternalIPInterfaceAddressPrefix '100.64.0.0/10' -ErrorAction Stop");
  EXPECT_EQ(natCreateScript(GatewayRole::Vpn),
            "New-NetNat -Name 'CorvaneVPNGateway' -InternalIPInterfaceAddressPrefix '100.64.0.0/10' -ErrorAction Stop");
  // Single braces are expected, because formatting has already reduced the doubled ones in the
  // source.
  EXPECT_EQ(natCoversMeshPrefixScript(),
            "if ((Get-NetNat | Where-Object {$_.InternalIPInterfaceAddressPrefix -eq '100.64.0.0/10'}).Count -gt 0) "
            "{exit 0} else {exit 1}");
}

// The alias comes from the system, yet it still cannot end the quoted string or add a line.
TEST(WindowsGatewayCommands, ForwardingAliasIsQuotedOrRefused) {
  // PowerShell reads '' inside a single-quoted string as one ', so the command still names Bob's
  // Wi-Fi.
  EXPECT_EQ(forwardingScript("Bob's Wi-Fi").value(),
            "Set-NetIPInterface -InterfaceAlias 'Bob''s Wi-Fi' -Forwarding Enabled -ErrorAction SilentlyContinue");
  EXPECT_FALSE(forwardingScript(""));
  // The newline alone gets this alias refused; without it the text would be quoted and accepted.
  EXPECT_FALSE(forwardingScript("Ethernet\nRemove-Item C:\\"));
}

}  // namespace
}  // namespace cv::platform::windows
