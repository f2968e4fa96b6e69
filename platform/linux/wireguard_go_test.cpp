// The wireguard-go device and the adapter configuration against the real tools, each test
// in a fresh network namespace of its own (the test thread moves into it).
#include "platform/linux/wireguard_go.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/files.hpp"
#include "platform/linux/adapter_config_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/wireguard_uapi.hpp"

namespace cv::platform {
namespace {

// An empty result means the test can run. The root check comes first because SetUp() also needs
// root for unshare().
std::string skipReason() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  LinuxProcessRunner runner;
  auto r = runner.run(Context::background(), ProcessSpec{.argv = {"wireguard-go", "--version"}});
  if (!r || !r->success()) return "needs wireguard-go";
  return {};
}

int mtuOf(const std::string& name) {
  // The socket carries no data; the interface ioctl just needs some socket to be called on.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  // copy() writes no terminating null. The zeroed struct and the limit of IFNAMSIZ - 1 leave one
  // in place.
  name.copy(req.ifr_name, IFNAMSIZ - 1);
  int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : -1;
  ::close(fd);
  return mtu;
}

// Is a process with exactly this argument list alive?
bool processRunning(const std::vector<std::string>& argv) {
  std::string want;
  // /proc/<pid>/cmdline ends each argument with a null byte, so {"a", "b"} must compare equal to
  // "a\0b\0".
  for (auto& a : argv) want += a + '\0';
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    // A process may end during the scan; its entry then cannot be read and is passed over. A
    // zombie has an empty command line and so does not match.
    auto cmdline = readFile(entry.path().string() + "/cmdline");
    if (cmdline && *cmdline == want) return true;
  }
  return false;
}

// The runner is declared first because the factory and the adapter configuration hold on to it.
struct WireGuardGoTest : ::testing::Test {
  LinuxProcessRunner runner;
  WireGuardGoFactory factory{runner};
  LinuxAdapterConfig net{runner};
  // At most 8 characters, for example cvg34567 for process 1234567, which leaves room for a suffix
  // within the limit of 15. The process ID matters because the socket folder is not separated by a
  // network namespace.
  std::string name = "cvg" + std::to_string(getpid() % 100000);
  Context ctx;

  void SetUp() override {
    if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << errnoText(errno);
  }
  static std::optional<InterfaceInfo> find(const std::vector<InterfaceInfo>& table, const std::string& n) {
    for (auto& i : table)
      if (i.name == n) return i;
    return std::nullopt;
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = runner.run(ctx, ProcessSpec{.argv = args});
    ASSERT_TRUE(r && r->success()) << describeArgv(args) << (r ? r->output : r.error().message());
  }
};

TEST_F(WireGuardGoTest, DeviceLivesFromCreateToClose) {
  ASSERT_TRUE(factory.ensureEngine(ctx, ""));
  // 1380 is not WireGuard's usual 1420, so reading it back shows that setMtu() took effect.
  auto dev = factory.createTun(ctx, name, 1380);
  ASSERT_TRUE(dev) << dev.error().message();
  auto before = find(net.interfaces(), name);
  ASSERT_TRUE(before);
  // createTun() leaves the interface down; up() is a separate step.
  EXPECT_FALSE(before->up);
  EXPECT_EQ(mtuOf(name), 1380);

  // Port 0 lets the device choose, so the port read back must be above zero.
  ASSERT_TRUE((*dev)->ipcSet(ctx, "private_key=" + std::string(64, 'a') + "\nlisten_port=0\n"));
  auto text = (*dev)->ipcGet(ctx);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_GT(parseUapiGet(*text).listenPort, 0);
  // Invalid in two ways: no public_key line comes before it, and 300 is no valid octet. "errno="
  // in the message shows that the device itself refused, since transport errors read differently.
  auto refused = (*dev)->ipcSet(ctx, "allowed_ip=300.1.1.1/32\n");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("errno="), std::string::npos) << refused.error().message();

  ASSERT_TRUE((*dev)->up(ctx));
  Ipv4 ip = *Ipv4::parse("100.64.0.9");
  ASSERT_TRUE(net.addAddress(ctx, name, ip, 24));
  auto after = find(net.interfaces(), name);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->up);
  EXPECT_EQ(after->ipv4, std::vector<std::string>{"100.64.0.9"});
  net.deleteAddress(ctx, name, ip, 24);
  EXPECT_TRUE(find(net.interfaces(), name)->ipv4.empty());

  (*dev)->close();
  EXPECT_FALSE(find(net.interfaces(), name));
  EXPECT_FALSE(std::filesystem::exists(std::string(kWireGuardSocketDir) + "/" + name + ".sock"));
  // The list must match the argv built in createTun() exactly, or this check would pass without
  // proving anything.
  EXPECT_FALSE(processRunning({"wireguard-go", "-f", name}));
  (*dev)->close();  // a second close is harmless
}

TEST_F(WireGuardGoTest, StartFailureIsReportedAndLeavesNothing) {
  // wireguard-go cannot create its TUN interface under a name in use, so it exits and waitReady()
  // takes its early-exit branch.
  ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});  // the name is taken, not by a TUN
  auto dev = factory.createTun(ctx, name, 1420);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().message().find("wireguard-go exited at start"), std::string::npos) << dev.error().message();
  EXPECT_FALSE(processRunning({"wireguard-go", "-f", name}));
  // Both names fail in checkInterfaceName(), one for the space and one for the slash, before a
  // process is started.
  EXPECT_FALSE(factory.createTun(ctx, "bad name", 1420));
  EXPECT_FALSE(factory.createTun(ctx, "../../etc/x", 1420));
}

TEST_F(WireGuardGoTest, AProgramThatEndsCleanlyAtStartIsAFailureWithItsStatus) {
  // "true" ignores its arguments and ends at once with status 0. With no log file set, the message
  // stops after the closing bracket.
  WireGuardGoFactory quitting(runner, WireGuardGoOptions{.program = "true"});
  auto dev = quitting.createTun(ctx, name, 1420);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().message().find("wireguard-go exited at start (exit status 0)"), std::string::npos)
      << dev.error().message();
}

TEST_F(WireGuardGoTest, SweepRemovesOnlyTunInterfacesWithThePrefix) {
  // Two TUN interfaces carry the prefix. The veth has the prefix but the wrong type, and other0
  // has the type but not the prefix, so exactly two may go.
  ip({"tuntap", "add", "dev", name + "a", "mode", "tun"});
  ip({"tuntap", "add", "dev", name + "b", "mode", "tun"});
  ip({"link", "add", name + "d", "type", "veth", "peer", "name", "peer0"});
  ip({"tuntap", "add", "dev", "other0", "mode", "tun"});
  auto swept = net.sweepStaleAdapters(ctx, name);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, "2");
  auto table = net.interfaces();
  EXPECT_FALSE(find(table, name + "a"));
  EXPECT_FALSE(find(table, name + "b"));
  EXPECT_TRUE(find(table, name + "d"));
  EXPECT_TRUE(find(table, "other0"));
  // A second sweep finds nothing left to remove, which is a success with a count of 0.
  EXPECT_EQ(*net.sweepStaleAdapters(ctx, name), "0");
}

}  // namespace
}  // namespace cv::platform
