#include "platform/windows/adapter_commands.hpp"

#include <gtest/gtest.h>

namespace cv::platform::windows {
namespace {

using Args = std::vector<std::string>;

TEST(WindowsAdapterCommands, AddressAndEchoRule) {
  Ipv4 ip = *Ipv4::parse("100.64.0.7");
  EXPECT_EQ(netshDeleteAddressArgs("CorVane", ip), (Args{"netsh", "interface", "ip", "delete", "address", "CorVane", "100.64.0.7"}));
  EXPECT_EQ(netshAddAddressArgs("CorVane", ip, 24),
            (Args{"netsh", "interface", "ip", "add", "address", "CorVane", "100.64.0.7", "255.255.255.0"}));
  EXPECT_EQ(netshDeleteEchoRuleArgs(),
            (Args{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Corvane Mesh ICMPv4"}));
  EXPECT_EQ(netshAddEchoRuleArgs(ip), (Args{"netsh", "advfirewall", "firewall", "add", "rule", "name=Corvane Mesh ICMPv4",
                                            "protocol=icmpv4:8,any", "dir=in", "action=allow", "localip=100.64.0.7"}));
  EXPECT_EQ(routeDeleteHostArgs(*Ipv4::parse("192.168.1.5")), (Args{"route", "delete", "192.168.1.5"}));
}

TEST(WindowsAdapterCommands, PrefixMasks) {
  EXPECT_EQ(prefixMask(24), "255.255.255.0");
  EXPECT_EQ(prefixMask(10), "255.192.0.0");
  EXPECT_EQ(prefixMask(32), "255.255.255.255");
  EXPECT_EQ(prefixMask(0), "0.0.0.0");
}

TEST(WindowsAdapterCommands, SweepScript) {
  EXPECT_EQ(staleAdapterSweepScript("CorVa"),
            "$stale = Get-NetAdapter | Where-Object { $_.InterfaceDescription -like 'WireGuard*' -and $_.Name -like "
            "'CorVa*' };$n = ($stale | Measure-Object).Count;foreach ($a in $stale) { pnputil /remove-device "
            "$a.PnpDeviceID | Out-Null };Write-Output $n");
  // A quote in the prefix stays inside the PowerShell string.
  EXPECT_NE(staleAdapterSweepScript("a'b").find("-like 'a''b*'"), std::string::npos);
}

}  // namespace
}  // namespace cv::platform::windows
