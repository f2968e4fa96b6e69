// Which addresses count: public ones for a router's external address, private ones on a
// real LAN interface for this device, and the default route with the lowest metric.
#include <gtest/gtest.h>

#include "nat/default_gateway.hpp"
#include "nat/lan_address.hpp"
#include "nat/public_address.hpp"

namespace cv::nat {
namespace {

TEST(IsPublicIPv4, Table) {
  struct Case {
    const char* ip;
    bool isPublic;
  };
  for (auto c : {Case{"8.8.8.8", true}, Case{"100.128.0.1", true}, Case{"100.63.255.255", true},
                 Case{"172.32.0.1", true}, Case{"203.0.113.9", true}, Case{"100.70.1.2", false},
                 Case{"100.64.0.1", false}, Case{"10.1.2.3", false}, Case{"172.16.0.1", false},
                 Case{"172.31.255.255", false}, Case{"192.168.0.1", false}, Case{"127.0.0.1", false},
                 Case{"169.254.1.1", false}, Case{"0.0.0.0", false}, Case{"224.0.0.1", false},
                 Case{"239.255.255.250", false}, Case{"", false}, Case{"2001:db8::1", false},
                 Case{"8.8.8.8 ", false}, Case{"08.8.8.8", false}}) {
    EXPECT_EQ(isPublicIPv4(c.ip), c.isPublic) << c.ip;
  }
}

// Addresses and prefix lengths pair up by index. The interface starts out up, so a test sets only
// the flag it is about.
platform::InterfaceInfo iface(std::string name, std::vector<std::string> ips, std::vector<int> bits) {
  return platform::InterfaceInfo{.name = std::move(name), .index = 0, .up = true, .ipv4 = std::move(ips),
                                 .ipv4PrefixBits = std::move(bits)};
}

// Each interface meant to be skipped carries a private address with a usable prefix, so only its
// flag or name can rule it out. They stand ahead of eth2, so a missed skip changes the result.
TEST(DetectLanIp, SkipsVirtualTunnelAndUnsuitableInterfaces) {
  auto down = iface("eth9", {"192.168.9.2"}, {24});
  down.up = false;
  auto loop = iface("lo", {"10.0.0.1"}, {8});
  loop.loopback = true;
  auto p2p = iface("eth8", {"10.8.0.2"}, {24});
  p2p.pointToPoint = true;
  std::vector<platform::InterfaceInfo> table{
      down, loop, p2p,
      iface("vEthernet (Default Switch)", {"172.20.0.1"}, {20}),
      iface("docker0", {"172.17.0.1"}, {16}),
      iface("wg0", {"10.7.0.1"}, {24}),
      iface("CorVane", {"10.6.0.1"}, {24}),
      iface("utun3", {"10.5.0.1"}, {24}),
      iface("VirtualBox Host-Only", {"192.168.56.1"}, {24}),
      iface("eth1", {"203.0.113.5", "192.168.1.7"}, {24, 31}),  // public, then a /31
      iface("eth2", {"8.8.4.4", "172.16.5.9", "192.168.2.2"}, {24, 12, 24}),
      iface("eth3", {"10.0.0.9"}, {8}),
  };
  EXPECT_EQ(detectLANIP(table), "172.16.5.9");
  EXPECT_EQ(detectLANIP({iface("eth0", {"10.1.1.1"}, {})}), "") << "an unknown prefix is no LAN";
  // 30 bits is the longest prefix still accepted.
  EXPECT_EQ(detectLANIP({iface("eth0", {"192.168.1.2"}, {30})}), "192.168.1.2");
  EXPECT_EQ(detectLANIP({}), "");
}

TEST(ChooseDefaultGateway, LowestMetricFirstOnTies) {
  using platform::DefaultRoute;
  // The two entries with the lowest metrics, 1 and 0, have no IPv4 gateway and drop out, which
  // leaves a tie at 50.
  EXPECT_EQ(chooseDefaultGateway({DefaultRoute{"192.168.1.1", "eth0", 100}, DefaultRoute{"10.0.0.1", "wlan0", 50},
                                  DefaultRoute{"10.0.0.2", "wlan1", 50}, DefaultRoute{"On-link", "", 1},
                                  DefaultRoute{"", "tun0", 0}}),
            "10.0.0.1");
  EXPECT_EQ(chooseDefaultGateway({}), "");
}

}  // namespace
}  // namespace cv::nat
