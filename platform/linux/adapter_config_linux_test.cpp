/*
 * Runs the route methods of LinuxAdapterConfig against a fake process runner. Each scripted entry
 * pairs an exact argument list with an exit code and output, so the tests fix both the command
 * that is built and the way its answer is read. No ip program runs and the host's routes stay as
 * they are.
 */
#include "platform/linux/adapter_config_linux.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"

namespace cv::platform {
namespace {

using Args = std::vector<std::string>;

TEST(LinuxAdapterConfigRoutes, AddDeleteAndHostRoutesByArgv) {
  FakeProcessRunner runner;
  // An entry without a result answers with success.
  runner.on({"ip", "-4", "route", "add", "10.1.0.0/16", "dev", "CorVane"});
  // This answer and the next share exit status 2, so only the output text tells a route that
  // exists from a real refusal.
  runner.on({"ip", "-4", "route", "add", "192.168.5.0/24", "dev", "CorVane"},
            {.exitCode = 2, .output = "RTNETLINK answers: File exists\n"});
  runner.on({"ip", "-4", "route", "add", "172.16.0.0/12", "dev", "CorVane"},
            {.exitCode = 2, .output = "Error: Nexthop has invalid gateway.\n"});
  runner.on({"ip", "-4", "route", "del", "10.1.0.0/16", "dev", "CorVane"},
            {.exitCode = 2, .output = "RTNETLINK answers: No such process\n"});
  runner.on({"ip", "-4", "route", "add", "192.168.1.20/32", "dev", "eth0", "scope", "link", "proto", "204"});
  LinuxAdapterConfig net(runner);
  Context ctx;

  // The prefix goes out in its network form, host bits or not.
  auto added = net.addRoute(ctx, "CorVane", *Cidr::parse("10.1.2.3/16"));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, RouteAdd::Added);
  auto again = net.addRoute(ctx, "CorVane", *Cidr::parse("192.168.5.0/24"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, RouteAdd::AlreadyExists);
  auto refused = net.addRoute(ctx, "CorVane", *Cidr::parse("172.16.0.0/12"));
  ASSERT_FALSE(refused);
  // The message joins command, exit status and output, and the line break that ended the output is
  // gone.
  EXPECT_EQ(refused.error().message(),
            "ip -4 route add 172.16.0.0/12 dev CorVane: exit status 2: Error: Nexthop has invalid gateway.");
  // A route that is already gone is reported to the caller and not taken as success.
  auto gone = net.deleteRoute(ctx, "CorVane", *Cidr::parse("10.1.0.0/16"));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("No such process"), std::string::npos);
  auto host = net.addHostRoute(ctx, *Ipv4::parse("192.168.1.20"), InterfaceInfo{.name = "eth0", .index = 2, .up = true, .ipv4 = {}});
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, RouteAdd::Added);

  // An interface name the kernel would refuse never reaches a command line.
  EXPECT_FALSE(net.addRoute(ctx, "Cor Vane", *Cidr::parse("10.9.0.0/16")));
  EXPECT_FALSE(net.routes(ctx, "-rf/.."));
  // Three adds, one delete and one host route make five runs; the two calls with bad names add
  // none.
  EXPECT_EQ(runner.argvs().size(), 5u);
}

TEST(LinuxAdapterConfigRoutes, ListsTheDestinationsOnTheInterface) {
  FakeProcessRunner runner;
  // One line for each form the parser meets: default, a prefix, a bare address, a blank line and a
  // line that starts with a keyword. Six lines give four destinations, in the order printed.
  runner.on({"ip", "-4", "-o", "route", "show", "dev", "CorVane"},
            {.exitCode = 0,
             .output = "default scope link \n"
                       "10.1.0.0/16 scope link \n"
                       "100.64.0.0/24 proto kernel scope link src 100.64.0.2 \n"
                       "192.168.1.20 scope link \n"
                       "\n"
                       "broadcast 100.64.0.255 proto kernel scope link src 100.64.0.2\n"});
  // A failing exit with this text means an empty list, not an error.
  runner.on({"ip", "-4", "-o", "route", "show", "dev", "Gone"},
            {.exitCode = 1, .output = "Cannot find device \"Gone\"\n"});
  LinuxAdapterConfig net(runner);
  auto list = net.routes(Context(), "CorVane");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> text;
  for (auto& c : *list) text.push_back(c.toString());
  EXPECT_EQ(text, (Args{"0.0.0.0/0", "10.1.0.0/16", "100.64.0.0/24", "192.168.1.20/32"}));
  auto none = net.routes(Context(), "Gone");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace cv::platform
