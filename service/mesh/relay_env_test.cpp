/*
 * Runs one check over a table of environment values, comparing the resulting stale threshold with
 * the expected one.
 */
#include "service/mesh/relay_env.hpp"

#include <gtest/gtest.h>

namespace cv::mesh {
namespace {

using namespace std::chrono_literals;

struct StaleCase {
  std::optional<std::string> value;
  Duration want;
};

struct RelayStaleFromEnvironment : ::testing::TestWithParam<StaleCase> {};

TEST_P(RelayStaleFromEnvironment, TakesWholeSecondsInRangeAndKeepsTheDefaultOtherwise) {
  auto settings = relaySettingsFromEnvironment([&](const std::string& name) -> std::optional<std::string> {
    // Other names answer as unset, so the outcome depends on this one variable.
    if (name == kRelayStaleSecondsEnv) return GetParam().value;
    return std::nullopt;
  });
  EXPECT_EQ(settings.ports.staleThreshold, GetParam().want);
  EXPECT_EQ(settings.tunnelPort, RelayPathSettings{}.tunnelPort);  // nothing else changes
}

// 1 and 3600 are the accepted limits, with 0 and 3601 just outside. Text with a unit, a leading
// space or nothing in it keeps the default of 200 s.
INSTANTIATE_TEST_SUITE_P(Values, RelayStaleFromEnvironment,
                         ::testing::Values(StaleCase{std::nullopt, 200s}, StaleCase{"5", 5s}, StaleCase{"1", 1s},
                                           StaleCase{"3600", 3600s}, StaleCase{"3601", 200s}, StaleCase{"0", 200s},
                                           StaleCase{"-5", 200s}, StaleCase{"5s", 200s}, StaleCase{"", 200s},
                                           StaleCase{" 5", 200s}));

}  // namespace
}  // namespace cv::mesh
