/*
 * Checks the netsh parser on sample outputs, then the whole check against a fake process runner,
 * so no real command is started.
 */
#include "storage/metered.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"

namespace cv::storage {
namespace {

TEST(Metered, NetshCostLine) {
  const std::string header =
      "\r\nThere is 1 interface on the system:\r\n\r\n"
      "    Name                   : Wi-Fi\r\n"
      "    State                  : connected\r\n"
      "    SSID                   : home\r\n";
  // The negative cases each break one condition: "Congestion (fixed)" names a fixed value but does
  // not start with "cost", "Fixed-Line" stands in a profile line, and "Unrestricted" is a cost
  // line with neither word.
  struct Case {
    std::string output;
    bool metered;
  } cases[] = {
      {header + "    Cost                   : Fixed\r\n", true},
      {header + "    Cost                   : Variable\r\n", true},
      {header + "    COST : VARIABLE\r\n", true},
      {header + "    Cost                   : Unrestricted\r\n", false},
      {header + "    Congestion (fixed)     : no\r\n", false},
      {header + "    Profile                : Fixed-Line\r\n", false},
      {"The Wireless AutoConfig Service (wlansvc) is not running.\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(netshShowsMetered(c.output), c.metered) << c.output;
  EXPECT_EQ(meteredCheckCommand(), (std::vector<std::string>{"netsh", "wlan", "show", "interfaces"}));
}

TEST(Metered, TheCheckRunsNetshAndTreatsFailureAsUnmetered) {
  platform::FakeProcessRunner runner;
  runner.on({"netsh", "wlan", "show", "interfaces"}, {0, "    Cost : Fixed\r\n"});
  EXPECT_TRUE(meteredConnection(Context(), runner));
  // The output still says Fixed; only the exit code changed, so it alone turns the answer to
  // false.
  runner.on({"netsh", "wlan", "show", "interfaces"}, {1, "    Cost : Fixed\r\n"});
  EXPECT_FALSE(meteredConnection(Context(), runner));
  runner.on({"netsh"}, {0, "", Error("executable file not found")});
  runner.on({"netsh", "wlan", "show", "interfaces"}, {0, "", Error("executable file not found")});
  EXPECT_FALSE(meteredConnection(Context(), runner));
  // One call for each of the three checks: a failed command is not tried again.
  ASSERT_EQ(runner.calls().size(), 3u);
  EXPECT_TRUE(runner.calls()[0].hideWindow);
}

}  // namespace
}  // namespace cv::storage
