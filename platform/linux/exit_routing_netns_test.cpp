// The exit routes, and the LAN peers' host routes, against the real iproute2 in a fresh
// network namespace of the test's own (the test thread moves into it): veth links stand in
// for the physical interface, the mesh interface and another VPN that has split default
// routes of its own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/linux/adapter_config_linux.hpp"
#include "platform/linux/exit_routing_linux.hpp"
#include "platform/linux/process_linux.hpp"

namespace cv::platform {
namespace {

Ipv4 addr(const char* text) { return *Ipv4::parse(text); }

struct ExitRoutingNetns : ::testing::Test {
  LinuxProcessRunner runner;
  LinuxExitRouting routes{runner};
  Context ctx;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << errnoText(errno);
    // veth pairs, both ends up, so each link has its carrier (the kernel here has no dummy links).
    for (std::string link : {"eth0", "CorVane", "othervpn"}) {
      ip({"link", "add", link, "type", "veth", "peer", "name", link + "-p"});
      ip({"link", "set", link, "up"});
      ip({"link", "set", link + "-p", "up"});
    }
    ip({"addr", "add", "192.168.7.2/24", "dev", "eth0"});
    ip({"route", "add", "default", "via", "192.168.7.1", "dev", "eth0"});
    ip({"addr", "add", "100.64.0.2/24", "dev", "CorVane"});
    // Another VPN's split defaults, and a host route someone else added.
    ip({"route", "add", "0.0.0.0/1", "dev", "othervpn"});
    ip({"route", "add", "128.0.0.0/1", "dev", "othervpn"});
    ip({"route", "add", "203.0.113.7/32", "via", "192.168.7.1", "dev", "eth0", "metric", "1"});
  }
  std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = runner.run(ctx, ProcessSpec{.argv = args});
    EXPECT_TRUE(r && r->success()) << describeArgv(args) << ": " << (r ? r->output : r.error().message());
    return r ? r->output : "";
  }
  // The routes as `ip -4 route show` prints them, one trimmed line each.
  std::vector<std::string> show(std::vector<std::string> selector) {
    selector.insert(selector.begin(), {"-4", "route", "show"});
    std::vector<std::string> lines;
    for (auto line : split(ip(selector), '\n'))
      if (!trimSpace(line).empty()) lines.emplace_back(trimSpace(line));
    return lines;
  }
  void installExit() {
    auto gateway = routes.physicalDefaultGateway(ctx);
    ASSERT_TRUE(gateway) << gateway.error().message();
    auto mesh = routes.interfaceWithAddress(ctx, addr("100.64.0.2"));
    ASSERT_TRUE(mesh) << mesh.error().message();
    for (const char* host : {"198.51.100.9", "203.0.113.7"}) {
      auto st = routes.addBypassRoute(ctx, addr(host), *gateway, 1);
      ASSERT_TRUE(st) << st.error().message();
    }
    for (const auto& half : {lowerSplitDefault(), upperSplitDefault()}) {
      auto st = routes.addSplitDefault(ctx, half, addr("100.64.0.3"), *mesh, 1);
      ASSERT_TRUE(st) << st.error().message();
    }
  }
};

TEST_F(ExitRoutingNetns, TaggedRoutesAreFoundAndCleanedUpWithoutTouchingOthers) {
  auto gateway = routes.physicalDefaultGateway(ctx);
  ASSERT_TRUE(gateway) << gateway.error().message();
  EXPECT_EQ(*gateway, (PhysicalGateway{addr("192.168.7.1"), "eth0"}));
  auto mesh = routes.interfaceWithAddress(ctx, addr("100.64.0.2"));
  ASSERT_TRUE(mesh) << mesh.error().message();
  EXPECT_EQ(*mesh, (InterfaceRef{"CorVane", int(if_nametoindex("CorVane"))}));
  auto none = routes.interfaceWithAddress(ctx, addr("100.64.0.9"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no interface with address 100.64.0.9");

  installExit();
  // 203.0.113.7 was someone else's already: in place, and not ours.
  EXPECT_EQ(show({"proto", "203"}),
            (std::vector<std::string>{"0.0.0.0/1 via 100.64.0.3 dev CorVane metric 1 onlink",
                                      "128.0.0.0/1 via 100.64.0.3 dev CorVane metric 1 onlink",
                                      "198.51.100.9 via 192.168.7.1 dev eth0 metric 1"}));
  // Adding again finds them in place.
  EXPECT_TRUE(routes.addSplitDefault(ctx, lowerSplitDefault(), addr("100.64.0.3"), *mesh, 1));

  routes.removeStaleRoutes(ctx, "CorVane");
  EXPECT_TRUE(show({"proto", "203"}).empty());
  EXPECT_EQ(show({"dev", "CorVane"}), (std::vector<std::string>{"100.64.0.0/24 proto kernel scope link src 100.64.0.2"}));
  EXPECT_EQ(show({"dev", "othervpn"}), (std::vector<std::string>{"0.0.0.0/1 scope link", "128.0.0.0/1 scope link"}));
  EXPECT_EQ(show({"exact", "203.0.113.7/32"}), (std::vector<std::string>{"203.0.113.7 via 192.168.7.1 dev eth0 metric 1"}));
  EXPECT_EQ(show({"exact", "0.0.0.0/0"}), (std::vector<std::string>{"default via 192.168.7.1 dev eth0"}));
}

TEST_F(ExitRoutingNetns, RemovalsTakeOnlyTheExitsRoutes) {
  installExit();
  auto mesh = routes.interfaceWithAddress(ctx, addr("100.64.0.2"));
  ASSERT_TRUE(mesh);
  for (const auto& half : {upperSplitDefault(), lowerSplitDefault()}) routes.deleteSplitDefault(ctx, half, *mesh);
  for (const char* host : {"198.51.100.9", "203.0.113.7"}) routes.deleteBypassRoute(ctx, addr(host));
  EXPECT_TRUE(show({"proto", "203"}).empty());
  EXPECT_EQ(show({"dev", "othervpn"}), (std::vector<std::string>{"0.0.0.0/1 scope link", "128.0.0.0/1 scope link"}));
  EXPECT_EQ(show({"exact", "203.0.113.7/32"}), (std::vector<std::string>{"203.0.113.7 via 192.168.7.1 dev eth0 metric 1"}));
  // Removing what is already gone is harmless.
  routes.deleteBypassRoute(ctx, addr("198.51.100.9"));
  routes.removeStaleRoutes(ctx, "CorVane");
  EXPECT_EQ(show({"dev", "othervpn"}).size(), 2u);
}

TEST_F(ExitRoutingNetns, LanHostRoutesAreRemovedOnlyWhenTheyAreOurs) {
  LinuxAdapterConfig adapter{runner};
  InterfaceInfo lan{.name = "eth0", .index = int(if_nametoindex("eth0")), .up = true, .ipv4 = {"192.168.7.2"}};
  auto added = adapter.addHostRoute(ctx, addr("192.168.7.40"), lan);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, RouteAdd::Added);
  EXPECT_EQ(show({"192.168.7.40/32"}), (std::vector<std::string>{"192.168.7.40 dev eth0 proto 204 scope link"}));
  adapter.deleteHostRoute(ctx, addr("192.168.7.40"));
  EXPECT_TRUE(show({"192.168.7.40/32"}).empty());

  // Someone else's route of the same shape is in place: the add counts it as there, and
  // the removal leaves it.
  ip({"route", "add", "192.168.7.50/32", "dev", "eth0", "scope", "link"});
  auto taken = adapter.addHostRoute(ctx, addr("192.168.7.50"), lan);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, RouteAdd::AlreadyExists);
  adapter.deleteHostRoute(ctx, addr("192.168.7.50"));
  EXPECT_EQ(show({"192.168.7.50/32"}), (std::vector<std::string>{"192.168.7.50 dev eth0 scope link"}));
}

}  // namespace
}  // namespace cv::platform
