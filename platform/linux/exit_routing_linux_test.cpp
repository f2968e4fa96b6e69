/*
 * Checks the exact `ip` argument lists that LinuxExitRouting builds and how it reads the answers,
 * with a fake runner in place of the real program. Each test first scripts replies by the leading
 * arguments of a command, then calls the routing methods and compares the result or the recorded
 * argument lists. The table at the end feeds route listings straight to the parser, without a
 * runner.
 */
#include "platform/linux/exit_routing_linux.hpp"
#include "platform/linux/ip_route_json.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"
#include "testing/case_name.hpp"

namespace cv::platform {
namespace {

using cv::testing::PrintTo;
using Args = std::vector<std::string>;

// Dereferences the parse result unchecked, so it is for valid literals alone.
Ipv4 ip(const char* text) { return *Ipv4::parse(text); }
// The index 7 appears in none of the expected commands: routes name the interface, not its number.
const InterfaceRef kMesh{"CorVane", 7};

TEST(LinuxExitRouting, EveryRouteCarriesTheProductsProtocolTag) {
  FakeProcessRunner runner;
  runner.on({"ip", "-4", "route", "add", "203.0.113.7/32", "via", "192.168.1.1", "dev", "eth0", "metric", "1", "proto",
             "203"});
  // A route already there is in place; nothing else is.
  runner.on({"ip", "-4", "route", "add", "198.51.100.9/32", "via", "192.168.1.1", "metric", "1", "proto", "203"},
            {.exitCode = 2, .output = "RTNETLINK answers: File exists\n"});
  // The lower half is scripted to succeed and the upper half below to be refused, so one test sees
  // both outcomes of the same method.
  runner.on({"ip", "-4", "route", "add", "0.0.0.0/1", "via", "100.64.0.3", "dev", "CorVane", "metric", "1", "onlink",
             "proto", "203"});
  runner.on({"ip", "-4", "route", "add", "128.0.0.0/1", "via", "100.64.0.3", "dev", "CorVane", "metric", "1", "onlink",
             "proto", "203"},
            {.exitCode = 2, .output = "Error: Nexthop has invalid gateway.\n"});
  // Four leading words answer both kinds of removal below. The failure status shows that a removal
  // of a missing route goes by without an error.
  runner.on({"ip", "-4", "route", "del"}, {.exitCode = 2, .output = "RTNETLINK answers: No such process\n"});
  LinuxExitRouting routes(runner);
  Context ctx;

  EXPECT_TRUE(routes.addBypassRoute(ctx, ip("203.0.113.7"), {ip("192.168.1.1"), "eth0"}, 1));
  // A device name that could not be an interface's is left out; the gateway alone decides.
  auto existing = routes.addBypassRoute(ctx, ip("198.51.100.9"), {ip("192.168.1.1"), "eth0 metric 0"}, 1);
  // The scripted exit status was 2, yet the add succeeds, because `File exists` means that the
  // route is in place.
  EXPECT_TRUE(existing) << existing.error().message();
  EXPECT_TRUE(routes.addSplitDefault(ctx, lowerSplitDefault(), ip("100.64.0.3"), kMesh, 1));
  auto refused = routes.addSplitDefault(ctx, upperSplitDefault(), ip("100.64.0.3"), kMesh, 1);
  ASSERT_FALSE(refused);
  // The message holds the whole command, the exit status and ip's output without its trailing
  // newline.
  EXPECT_EQ(refused.error().message(),
            "ip -4 route add 128.0.0.0/1 via 100.64.0.3 dev CorVane metric 1 onlink proto 203: exit status 2: Error: "
            "Nexthop has invalid gateway.");
  // The space makes the name invalid, so no command is run; the count of 6 below depends on that.
  EXPECT_FALSE(routes.addSplitDefault(ctx, lowerSplitDefault(), ip("100.64.0.3"), {"Cor Vane", 7}, 1));

  // Removals name the tag (and the mesh interface), so they never take another program's route.
  routes.deleteBypassRoute(ctx, ip("203.0.113.7"));
  routes.deleteSplitDefault(ctx, upperSplitDefault(), kMesh);
  auto argv = runner.argvs();
  // Two bypass adds, two split adds and two removals make 6, so the removals sit at indexes 4 and
  // 5.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[4], (Args{"ip", "-4", "route", "del", "203.0.113.7/32", "proto", "203"}));
  EXPECT_EQ(argv[5], (Args{"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "CorVane", "proto", "203"}));
}

TEST(LinuxExitRouting, StaleRoutesAreOursOrOnTheMeshInterface) {
  FakeProcessRunner runner;
  // This short prefix answers the flush and both deletes with the default reply.
  runner.on({"ip", "-4", "route"});
  LinuxExitRouting routes(runner);
  routes.removeStaleRoutes(Context(), "CorVane");
  // The order is part of the check: the flush by tag first, then the upper half and the lower half
  // by interface, without the tag.
  EXPECT_EQ(runner.argvs(), (std::vector<Args>{{"ip", "-4", "route", "flush", "proto", "203"},
                                               {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "CorVane"},
                                               {"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "CorVane"}}));
}

// The CorVane route has no metric, which reads as 0 and would win on metric alone, yet it must not
// be taken for the physical gateway. Of the other two, eth0 with 100 beats wlan0 with 600.
TEST(LinuxExitRouting, PhysicalGatewayFromTheDefaultRoutes) {
  FakeProcessRunner runner;
  runner.on({"ip", "-4", "-j", "route", "show", "default"},
            {.exitCode = 0,
             .output = R"([{"dst":"default","gateway":"100.64.0.1","dev":"CorVane","flags":[]},)"
                       R"({"dst":"default","gateway":"10.0.0.1","dev":"wlan0","protocol":"dhcp","metric":600,"flags":[]},)"
                       R"({"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]}])"
                       "\n"});
  LinuxExitRouting routes(runner);
  auto gateway = routes.physicalDefaultGateway(Context());
  ASSERT_TRUE(gateway) << gateway.error().message();
  EXPECT_EQ(*gateway, (PhysicalGateway{ip("192.168.1.1"), "eth0"}));
}

// One listing and what the parser makes of it; when `ok` is false, `want` holds a single string,
// the start of the error.
struct JsonCase {
  const char* name;
  const char* output;
  std::vector<std::string> want;  // "gateway dev metric", or the error
  bool ok = true;
};

class DefaultRoutesJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(DefaultRoutesJson, Reads) {
  const auto& c = GetParam();
  auto routes = parseDefaultRoutes(c.output);
  if (!c.ok) {
    ASSERT_FALSE(routes);
    // Compares just the first want[0].size() characters, so a case need not spell out details that
    // may follow in the message.
    EXPECT_EQ(routes.error().message().substr(0, c.want[0].size()), c.want[0]);
    return;
  }
  ASSERT_TRUE(routes) << routes.error().message();
  std::vector<std::string> got;
  // Flattens each route to one string so a failure prints readably. An empty gateway leaves a
  // leading space, as in " tun0 0".
  for (const auto& r : *routes) got.push_back(r.gateway + " " + r.interfaceName + " " + std::to_string(r.metric));
  EXPECT_EQ(got, c.want);
}

// The cases cover a missing metric, an empty list, routes without a gateway of their own, text
// that is not JSON, and JSON of the wrong shape. An empty list is a success with no routes, not an
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultRoutesJson,
    ::testing::Values(
        // "metric" is left out when it is 0.
        JsonCase{"MetricOmitted", R"([{"dst":"default","gateway":"10.99.1.1","dev":"eth0","flags":[]}])",
                 {"10.99.1.1 eth0 0"}},
        JsonCase{"NoDefaultRoute", "[]\n", {}},
        // A device route (another VPN's "default dev tun0") has no gateway; a multipath
        // route gives its first hop's.
        JsonCase{"DeviceRouteAndMultipath",
                 R"([{"dst":"default","dev":"tun0","scope":"link","flags":[]},)"
                 R"({"dst":"default","nexthops":[{"gateway":"10.0.0.1","dev":"eth0"}]},)"
                 R"({"dst":"default","gateway":"10.0.0.9","dev":"eth1","metric":5}])",
                 {" tun0 0", "10.0.0.1 eth0 0", "10.0.0.9 eth1 5"}},
        JsonCase{"NotJson", "Error: ipv4: FIB table does not exist.", {"read ip route output: invalid JSON"}, false},
        JsonCase{"NotAnArray", R"({"dst":"default"})", {"read ip route output: not a list of routes"}, false}));

}  // namespace
}  // namespace cv::platform
