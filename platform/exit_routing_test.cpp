/*
 * Runs choosePhysicalGateway over a table of route lists, one test per row. A row's expected text
 * serves both outcomes: it is compared with the address when a gateway is chosen and with the
 * error message when none is, so an unexpected outcome fails on the text.
 */
#include "platform/exit_routing.hpp"

#include <gtest/gtest.h>

#include "testing/case_name.hpp"

namespace cv::platform {
namespace {

using cv::testing::PrintTo;

struct GatewayCase {
  const char* name;
  std::vector<DefaultRoute> routes;
  const char* want;  // the gateway chosen, or the error
  // Left out by rows that expect an error or whose winning route has an empty interface name.
  const char* device = "";
};

class PhysicalGatewayChoice : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(PhysicalGatewayChoice, LowestMetricOutsideTheMesh) {
  const auto& c = GetParam();
  auto chosen = choosePhysicalGateway(c.routes);
  // An error holds no gateway to read, so the case ends here.
  if (!chosen) {
    EXPECT_EQ(chosen.error().message(), c.want);
    return;
  }
  EXPECT_EQ(chosen->address.toString(), c.want);
  EXPECT_EQ(chosen->interfaceName, c.device);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhysicalGatewayChoice,
    ::testing::Values(
        GatewayCase{"LowestMetric", {{"10.0.0.1", "wlan0", 600}, {"192.168.1.1", "eth0", 100}}, "192.168.1.1", "eth0"},
        GatewayCase{"FirstOnEqualMetrics", {{"10.0.0.1", "wlan0", 0}, {"192.168.1.1", "eth0", 0}}, "10.0.0.1", "wlan0"},
        // A default through the mesh wins on metric but is never the physical one.
        GatewayCase{"MeshGatewaySkipped", {{"100.64.0.1", "CorVane", 0}, {"192.168.1.1", "eth0", 100}}, "192.168.1.1",
                    "eth0"},
        GatewayCase{"NotAnAddressSkipped", {{"On-link", "", 1}, {"fe80::1", "eth0", 1}, {"10.0.0.1", "", 9}},
                    "10.0.0.1"},
        GatewayCase{"OnlyTheMesh", {{"100.64.0.1", "CorVane", 0}}, "no non-mesh default route found"},
        GatewayCase{"None", {}, "no non-mesh default route found"}));

}  // namespace
}  // namespace cv::platform
