// The default-route listings the NAT code reads its router from: the kernel's table on
// Linux and `route print -4 0.0.0.0` on Windows.
#include <gtest/gtest.h>

#include "platform/linux/kernel_routes.hpp"
#include "platform/windows/route_print_gateway.hpp"

namespace cv::platform {
namespace {

// Reduces routes to gateway and metric, so that one comparison covers values, count and order.
std::vector<std::pair<std::string, int64_t>> gateways(const std::vector<DefaultRoute>& routes) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& r : routes) out.emplace_back(r.gateway, r.metric);
  return out;
}

TEST(KernelRoutes, ReadsDefaultRoutesWithGatewaysInKernelOrder) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"  // default via 192.168.1.1
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"  // the LAN, no gateway
      "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"  // default via 10.0.0.1
      "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"     // default without gateway
      "eth1\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000080\t0\t0\t0\n"     // 0.0.0.0/1: not default
      "eth2\t00000000\tZZ\t0003\t0\t0\t5\t00000000\t0\t0\t0\n";          // damaged
  auto routes = parseProcNetRoute(table);
  EXPECT_EQ(gateways(routes), (std::vector<std::pair<std::string, int64_t>>{{"192.168.1.1", 100}, {"10.0.0.1", 600}}));
  // Ends the test here on a wrong count, before routes[0] is read from a list that might be empty.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].interfaceName, "eth0");
}

TEST(RoutePrintGateways, TakesIpv4DefaultLinesByFields) {
  const char* output =
      "===========================================================================\r\n"
      "IPv4 Route Table\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     35\r\n"
      "          0.0.0.0          0.0.0.0         On-link       100.64.0.5      5\r\n"
      "          0.0.0.0          0.0.0.0         10.0.0.1        10.0.0.7     25\r\n"
      "          0.0.0.0        128.0.0.0         10.9.9.9        10.0.0.7      1\r\n"
      "          0.0.0.0          0.0.0.0         10.0.0.2        10.0.0.7   many\r\n"
      "          0.0.0.0          0.0.0.0         10.0.0.3\r\n";
  // Metric 35 comes before 25, so the parser keeps the printed order and does not sort by metric.
  EXPECT_EQ(gateways(parseRoutePrintGateways(output)),
            (std::vector<std::pair<std::string, int64_t>>{{"192.168.1.1", 35}, {"10.0.0.1", 25}}));
  EXPECT_EQ(routePrintIpv4DefaultArgs(), (std::vector<std::string>{"route", "print", "-4", "0.0.0.0"}));
}

}  // namespace
}  // namespace cv::platform
