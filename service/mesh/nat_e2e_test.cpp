// NAT traversal against a home router nobody here wrote: miniupnpd (UPnP IGD and NAT-PMP)
// in a router namespace between a LAN host and the lab's "internet", with a made-up public
// address on its outside. The device (a real corvane-service on the LAN host) learns its
// public address from the lab's STUN responder, maps its WireGuard port on the router (by
// UPnP when the router has no NAT-PMP) and registers the mapped endpoint; stopping removes
// the mapping. A host on the internet side reaches a UDP echo on the LAN host through a
// UPnP port forward made by cv-natmap.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "lab/udp_echo.hpp"
#include "platform/linux/namespaces_linux.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "service/mesh/two_device_mesh_fixture.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRouterPublicIp = "100.128.7.2";  // outside 100.64/10: public for the device
// The first three octets only: users append ".0/24" for the network, ".1" for the router's side
// and ".10" for the LAN host.
constexpr const char* kLanPrefix = "192.168.77";
// The ruleset, the miniupnpd configuration and routerRules() must all name the same table, or the
// tests would look for mappings where the daemon does not write them.
constexpr const char* kRouterTable = "cvhome";
constexpr int kEchoPort = 47000;

// Members are destroyed in reverse order, so the daemon handle goes first and services goes before
// the topology, runner and directory it was built from. SetUp only lays out the network; each test
// starts miniupnpd itself, because the choice of protocols differs between tests.
struct NatEndToEnd : ::testing::Test {
  platform::LinuxProcessRunner runner;
  lab::NetnsLab topology{runner};
  testing::TempDir dir;
  lab::NetnsServices services{topology, runner, {CV_SERVICE_BINARY, CV_NETNS_RUN_BINARY}, dir.path()};
  lab::NetnsDevice router;
  std::string lanNs;
  std::unique_ptr<platform::ChildProcess> miniupnpd;

  // Both skip checks come before anything is built. The router layout comes last because its
  // commands need the router's namespace and address and the LAN namespace name filled in above
  // it.
  void SetUp() override {
    if (auto why = lab::netnsSkipReason(runner); !why.empty()) GTEST_SKIP() << why;
    if (!fileExists("/usr/sbin/miniupnpd")) GTEST_SKIP() << "miniupnpd (Debian package miniupnpd-nftables) is not installed";
    ASSERT_TRUE(topology.enterRelayNamespace());
    auto added = topology.addDevice();
    ASSERT_TRUE(added) << added.error().message();
    router = *added;
    auto lan = topology.addLanBehind(0, kLanPrefix);
    ASSERT_TRUE(lan) << lan.error().message();
    lanNs = *lan;
    layOutHomeRouter();
  }

  // GoogleTest calls this after a skipped or failed SetUp too, so miniupnpd may still be null. The
  // diagnostics are gathered before anything is stopped, while the router's rules still show the
  // state the test failed in.
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << services.report();
      std::cerr << "--- miniupnpd\n" << readFile(dir.file("miniupnpd.log")).value_or("") << "\n";
      std::cerr << "--- router rules\n" << routerRules() << "\n";
    }
    // Services stop before the daemon is killed, because a stopping device asks the router to
    // remove its mapping and needs miniupnpd there to answer.
    services.stopAll();
    if (miniupnpd) (void)miniupnpd->kill();
  }

  // Returns void because the ASSERT macros need that. A failed command marks the test as failed
  // but only leaves this helper, so the caller goes on to its next command.
  void run(std::vector<std::string> argv, std::optional<std::string> stdinText = {}) {
    auto r = topology.run(std::move(argv), std::move(stdinText));
    ASSERT_TRUE(r) << r.error().message();
  }

  // The router: its outside address on its link to the internet (the lab's namespace routes
  // it there), masquerade for the LAN, forwarding, and the chains miniupnpd fills.
  void layOutHomeRouter() {
    const std::string lanNet = std::string(kLanPrefix) + ".0/24";
    run({"ip", "-n", router.ns, "addr", "add", std::string(kRouterPublicIp) + "/32", "dev", "eth0"});
    run({"ip", "route", "add", std::string(kRouterPublicIp) + "/32", "via", router.address});
    run({"ip", "-n", lanNs, "route", "add", "default", "via", std::string(kLanPrefix) + ".1"});
    // Without forwarding the kernel would drop LAN packets bound for the outside, and the mapped
    // ones coming in.
    run({"ip", "netns", "exec", router.ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    run({"ip", "netns", "exec", router.ns, "nft", "-f", "-"},
        fmt::format("table inet {0} {{\n"
                    "  chain forward {{ type filter hook forward priority 0; policy accept; jump miniupnpd; }}\n"
                    "  chain miniupnpd {{ }}\n"
                    "  chain prerouting {{ type nat hook prerouting priority -100; policy accept;"
                    " jump prerouting_miniupnpd; }}\n"
                    "  chain postrouting {{ type nat hook postrouting priority 100; policy accept;"
                    " jump postrouting_miniupnpd;"
                    " oifname \"eth0\" ip saddr {1} snat ip to {2}; }}\n"
                    "  chain prerouting_miniupnpd {{ }}\n"
                    "  chain postrouting_miniupnpd {{ }}\n"
                    "}}\n",
                    kRouterTable, lanNet, kRouterPublicIp));
  }

  // With `natpmp` off the router speaks only UPnP.
  void startMiniupnpd(bool natpmp = true) {
    const std::string conf = dir.file("miniupnpd.conf");
    ASSERT_TRUE(writeFileAtomic(conf, fmt::format("ext_ifname=eth0\n"
                                                  "ext_ip={0}\n"
                                                  "listening_ip=lan0\n"
                                                  "port=0\n"
                                                  "enable_natpmp={3}\n"
                                                  "enable_upnp=yes\n"
                                                  "secure_mode=yes\n"
                                                  "system_uptime=yes\n"
                                                  "upnp_table_name={1}\n"
                                                  "upnp_nat_table_name={1}\n"
                                                  "upnp_forward_chain=miniupnpd\n"
                                                  "upnp_nat_chain=prerouting_miniupnpd\n"
                                                  "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                                                  "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                                  "allow 1024-65535 {2}.0/24 1024-65535\n"
                                                  "deny 0-65535 0.0.0.0/0 0-65535\n",
                                                  kRouterPublicIp, kRouterTable, kLanPrefix, natpmp ? "yes" : "no"),
                                0644));
    // With -d miniupnpd stays in the foreground, so the handle kept here is the daemon itself and
    // its messages land in the log that TearDown prints.
    auto started = runner.start(platform::ProcessSpec{
        .argv = {"ip", "netns", "exec", router.ns, "/usr/sbin/miniupnpd", "-d", "-f", conf, "-P",
                 dir.file("miniupnpd.pid")},
        .outputFile = dir.file("miniupnpd.log"),
        .endGroupWithProgram = true});
    ASSERT_TRUE(started) << started.error().message();
    miniupnpd = std::move(*started);
  }

  // Tests search this listing for "dport N" to see whether a mapping exists. If nft fails, its
  // error text is returned instead, which keeps the failure report readable.
  std::string routerRules() {
    auto r = topology.run({"ip", "netns", "exec", router.ns, "nft", "list", "table", "inet", kRouterTable});
    return r ? r->output : r.error().message();
  }

  // The device's service on the LAN host, joined to the lab (which answers STUN): its
  // first registration, and its WireGuard listen port.
  std::pair<lab::RegisterBody, std::string> joinDevice() {
    lab::NetnsDevice host{.ns = lanNs, .address = std::string(kLanPrefix) + ".10", .relaySide = router.relaySide};
    auto device = services.adopt(host);
    EXPECT_TRUE(device) << device.error().message();
    if (!device) return {};
    // The lab has to answer before the service starts, since the device asks it for its public
    // address and then registers with it.
    EXPECT_TRUE(services.startLab(false, true));
    EXPECT_TRUE(services.start(**device));
    EXPECT_TRUE(services.join(**device));
    auto regs = topology.lab().registrations();
    EXPECT_FALSE(regs.empty());
    if (regs.empty()) return {};
    return {regs.front().body, std::string(trimSpace(services.wgShow(**device, {"listen-port"})))};
  }
  // The adopted LAN host is the only device in services, hence index 0.
  std::string deviceLog() { return readFile(services.at(0).logPath()).value_or(""); }

  // cv-natmap on the LAN host.
  Result<std::string> natmap(std::vector<std::string> args) {
    // Runs inside the LAN namespace so that the router sees the request coming from the LAN host.
    // The output is trimmed so callers can compare it exactly.
    std::vector<std::string> argv{"ip", "netns", "exec", lanNs, CV_NATMAP_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = topology.run(argv);
    if (!r) return fail(r.error());
    return std::string(trimSpace(r->output));
  }
};

// The outside port is taken from the registered endpoint, not assumed equal to the listen port, as
// a NAT-PMP router may grant another one.
TEST_F(NatEndToEnd, DeviceRegistersTheMappedEndpointAndLeavingRemovesIt) {
  startMiniupnpd();
  auto [body, port] = joinDevice();
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(body.endpointMapped, "1");
  EXPECT_TRUE(body.endpoint.starts_with(std::string(kRouterPublicIp) + ":")) << body.endpoint;
  EXPECT_EQ(body.lanEndpoint, fmt::format("{}.10:{}", kLanPrefix, port));
  auto log = deviceLog();
  EXPECT_NE(log.find(fmt::format("[mesh] public IP: {0}, endpoint: {0}:{1}", kRouterPublicIp, port)), std::string::npos)
      << "the lab's STUN responder saw the router's public address";
  EXPECT_NE(log.find(fmt::format("[natmap] natpmp mapping active: {}", body.endpoint)), std::string::npos);
  auto mappedPort = body.endpoint.substr(body.endpoint.rfind(':') + 1);
  EXPECT_NE(routerRules().find("dport " + mappedPort), std::string::npos) << "the router forwards the mapped port";

  // miniupnpd is still running here, so a vanished rule means the device removed it, not that the
  // router went away.
  services.stopAll();
  EXPECT_EQ(routerRules().find("dport " + mappedPort), std::string::npos) << "the mapping was removed at stop";
}

// With NAT-PMP off, the log must show both the NAT-PMP message and the UPnP mapping that took its
// place. Here the whole endpoint is compared, port included.
TEST_F(NatEndToEnd, WithoutNatPmpTheDeviceMapsByUpnp) {
  startMiniupnpd(false);
  auto [body, port] = joinDevice();
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(body.endpointMapped, "1");
  EXPECT_EQ(body.endpoint, fmt::format("{}:{}", kRouterPublicIp, port)) << "UPnP maps the same port outside";
  auto log = deviceLog();
  EXPECT_NE(log.find("[natmap] NAT-PMP: "), std::string::npos);
  EXPECT_NE(log.find(fmt::format("[natmap] upnp mapping active: {}", body.endpoint)), std::string::npos);
  EXPECT_NE(routerRules().find("dport " + port), std::string::npos);

  services.stopAll();
  EXPECT_EQ(routerRules().find("dport " + port), std::string::npos) << "DeletePortMapping at stop";
}

TEST_F(NatEndToEnd, InternetHostReachesALanEchoThroughAUpnpMapping) {
  startMiniupnpd();
  // The echo's socket is made on a thread inside the LAN host's namespace; it stays there.
  std::unique_ptr<lab::UdpEcho> echo;
  platform::LinuxUdpNetwork lanUdp;
  // Entering a namespace affects only the calling thread, so the test's own thread stays on the
  // internet side. Joining at once means echo is set before it is read.
  std::thread([&] {
    ASSERT_TRUE(platform::enterNamedNetworkNamespace(lanNs));
    auto started = lab::startUdpEcho(lanUdp, "0.0.0.0", kEchoPort);
    ASSERT_TRUE(started) << started.error().message();
    echo = std::move(*started);
  }).join();
  // An ASSERT inside the lambda ends only the thread, so the result is checked again here.
  ASSERT_TRUE(echo);

  auto external = natmap({"upnp-add", std::to_string(kEchoPort)});
  ASSERT_TRUE(external) << external.error().message();
  EXPECT_EQ(*external, kRouterPublicIp);

  platform::LinuxUdpNetwork internet;
  auto socket = internet.bind("0.0.0.0", 0);
  ASSERT_TRUE(socket);
  ASSERT_TRUE((*socket)->sendTo(fmt::format("{}:{}", kRouterPublicIp, kEchoPort), "through the port forward"));
  std::string buf(64, '\0');
  auto got = (*socket)->receiveFrom(Context(), buf, systemClock().now() + 10s);
  ASSERT_TRUE(got) << got.error().message();
  // The buffer holds 64 bytes and the message 24, so only the received part is compared.
  EXPECT_EQ(buf.substr(0, got->bytes), "through the port forward");

  auto deleted = natmap({"upnp-delete", std::to_string(kEchoPort)});
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(routerRules().find(fmt::format("dport {}", kEchoPort)), std::string::npos);
}

TEST_F(NatEndToEnd, NatPmpMapsAndDeletes) {
  startMiniupnpd();
  auto mapped = natmap({"natpmp", "47001", "3600"});
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_TRUE(mapped->starts_with(std::string(kRouterPublicIp) + ":")) << *mapped;
  auto mappedPort = mapped->substr(mapped->rfind(':') + 1);
  EXPECT_NE(routerRules().find("dport " + mappedPort), std::string::npos);
  // The same internal port with a lifetime of 0 is how NAT-PMP asks for a mapping to be deleted.
  auto removed = natmap({"natpmp", "47001", "0"});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(routerRules().find("dport " + mappedPort), std::string::npos);
}

}  // namespace
}  // namespace cv
