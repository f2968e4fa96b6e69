#include "platform/linux/netconfig_linux.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"

namespace cv::platform {
namespace {

TEST(LinuxNetConfig, DeletesRoutesWithIproute) {
  FakeProcessRunner runner;
  runner.on({"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "CorVane"});
  runner.on({"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "CorVane"},
            {.exitCode = 2, .output = "RTNETLINK answers: No such process\n"});
  LinuxNetConfig net(runner, "CorVane");
  EXPECT_TRUE(net.deleteRoute(Context(), *Cidr::parse("128.0.0.0/1")));
  auto absent = net.deleteRoute(Context(), *Cidr::parse("0.0.0.0/1"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "ip -4 route del 0.0.0.0/1 dev CorVane: exit status 2: RTNETLINK answers: No such process");
}

TEST(LinuxNetConfig, ProgramRuleRunsNothing) {
  FakeProcessRunner runner;  // any command would fail the test
  LinuxNetConfig net(runner, "CorVane");
  EXPECT_TRUE(net.replaceInboundProgramRule(Context(), {"CorVane Service (auto)", "Corvane", "/opt/cv/corvane-service"}));
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace cv::platform
