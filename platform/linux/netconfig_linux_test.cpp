/*
 * Pins that asking for a program rule reports success with a default Context and no other setup.
 */
#include "platform/linux/netconfig_linux.hpp"

#include <gtest/gtest.h>

namespace cv::platform {
namespace {

TEST(LinuxNetConfig, ProgramRuleChangesNothing) {
  LinuxNetConfig net;
  EXPECT_TRUE(net.replaceInboundProgramRule(Context(), {"CorVane Service (auto)", "Corvane", "/opt/cv/corvane-service"}));
}

}  // namespace
}  // namespace cv::platform
