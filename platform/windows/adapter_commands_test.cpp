/*
 * Compares argument lists and scripts with their expected text, so that a changed word, order or
 * quote shows up. The tests build strings and run no command, so they need neither netsh nor
 * PowerShell. Addresses and prefixes are parsed from literals and dereferenced unchecked, so those
 * literals must be valid.
 */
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
  // The delete and the add below expect the same name, which is what lets the delete find the
  // rule.
  EXPECT_EQ(netshDeleteEchoRuleArgs(),
            (Args{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Corvane Mesh ICMPv4"}));
  EXPECT_EQ(netshAddEchoRuleArgs(ip), (Args{"netsh", "advfirewall", "firewall", "add", "rule", "name=Corvane Mesh ICMPv4",
                                            "protocol=icmpv4:8,any", "dir=in", "action=allow", "localip=100.64.0.7"}));
  // This form carries no mask, unlike routeDeleteHostMaskArgs in the next test.
  EXPECT_EQ(routeDeleteHostArgs(*Ipv4::parse("192.168.1.5")), (Args{"route", "delete", "192.168.1.5"}));
}

TEST(WindowsAdapterCommands, Routes) {
  Cidr subnet = *Cidr::parse("10.1.0.0/16");
  EXPECT_EQ(netshAddRouteArgs(subnet, "CorVane"), (Args{"netsh", "interface", "ipv4", "add", "route", "prefix=10.1.0.0/16",
                                                        "interface=CorVane", "store=active"}));
  EXPECT_EQ(netshDeleteRouteArgs(subnet, "CorVane"),
            (Args{"netsh", "interface", "ipv4", "delete", "route", "prefix=10.1.0.0/16", "interface=CorVane"}));
  // A prefix always goes out in its network form, whatever host bits it was parsed with.
  EXPECT_EQ(netshAddRouteArgs(*Cidr::parse("10.2.0.5/16"), "CorVane")[5], "prefix=10.2.0.0/16");
  EXPECT_EQ(routePresentScript(*Cidr::parse("192.168.5.0/24"), "CorVane"),
            "if ((Get-NetRoute -DestinationPrefix '192.168.5.0/24' -ErrorAction SilentlyContinue | Where-Object { "
            "$_.InterfaceAlias -eq 'CorVane' }).Count -gt 0) { exit 0 } else { exit 1 }");
  Ipv4 lanPeer = *Ipv4::parse("192.168.1.20");
  // The peer's address stands as both destination and gateway, and 12 is the interface index.
  EXPECT_EQ(routeAddOnLinkHostArgs(lanPeer, 12),
            (Args{"route", "add", "192.168.1.20", "mask", "255.255.255.255", "192.168.1.20", "IF", "12"}));
  EXPECT_EQ(routeDeleteHostMaskArgs(lanPeer), (Args{"route", "delete", "192.168.1.20", "mask", "255.255.255.255"}));
  // The words before the phrase and the line ending after it do not matter, because the check
  // searches for "already exists" anywhere in the output.
  EXPECT_TRUE(netshRouteAlreadyExists("The object already exists.\r\n"));
  EXPECT_FALSE(netshRouteAlreadyExists("Element not found.\r\n"));
}

TEST(WindowsAdapterCommands, PrefixMasks) {
  EXPECT_EQ(prefixMask(24), "255.255.255.0");
  // A prefix that ends inside an octet: the shift by 22 gives 0xFFC00000, so the second octet is
  // 192.
  EXPECT_EQ(prefixMask(10), "255.192.0.0");
  // 32 and 0 take the branches that avoid the shift.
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
