// The lab's relay with real wireguard-go: the test's thread moves into a network namespace
// of its own (the relay's), two device namespaces hang off it on veth links, each with a
// wireguard-go device whose only peer is the relay. A ping between the devices' mesh
// addresses must cross the relay (TTL 63), one device reaching it on the relay port, the
// other on the alternate port.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "lab/lab_server.hpp"
#include "net/client.hpp"
#include "net/crypto.hpp"
#include "platform/linux/adapter_config_linux.hpp"
#include "platform/linux/packet_forwarding_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "platform/linux/wireguard_go.hpp"
#include "platform/linux/wireguard_uapi_socket.hpp"

namespace cv::lab {
namespace {

using namespace std::chrono_literals;

std::string skipReason(platform::ProcessRunner& runner) {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  for (std::vector<std::string> probe : {std::vector<std::string>{"wireguard-go", "--version"}, {"nft", "--version"},
                                         {"ping", "-V"}, {"wg", "--version"}}) {
    auto r = runner.run(Context::background().withTimeout(10s), platform::ProcessSpec{.argv = probe});
    if (!r || !r->success()) return "needs " + probe[0];
  }
  return {};
}

struct Device {
  std::string ns;
  std::string iface;
  std::string privateKey;
  std::string publicKey;  // Base64
  std::string meshIp;
  std::unique_ptr<platform::ChildProcess> wireGuard;
};

struct RelayE2eTest : ::testing::Test {
  platform::LinuxProcessRunner runner;
  std::string tag = std::to_string(getpid() % 100000);
  std::vector<Device> devices;
  std::unique_ptr<platform::WireGuardGoFactory> wireGuard;
  std::unique_ptr<platform::LinuxAdapterConfig> adapter;
  std::unique_ptr<platform::LinuxPacketForwarding> forwarding;
  std::unique_ptr<platform::LinuxUdpNetwork> udp;
  std::unique_ptr<LabServer> lab;
  Context ctx = Context::background().withTimeout(60s);

  void SetUp() override {
    if (auto why = skipReason(runner); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << errnoText(errno);
    run({"ip", "link", "set", "lo", "up"});
    for (int i = 0; i < 2; i++) {
      Device d;
      d.ns = "cvre" + tag + std::string(1, char('a' + i));
      d.iface = "cvd" + tag + std::string(1, char('a' + i));
      d.privateKey = net::x25519GeneratePrivate();
      d.publicKey = base64Encode(*net::x25519Public(d.privateKey));
      std::string link = "v" + tag + std::string(1, char('a' + i));
      std::string subnet = "10.201." + std::to_string(i + 1) + ".";
      run({"ip", "netns", "add", d.ns});
      devices.push_back(std::move(d));
      auto& ns = devices.back().ns;
      run({"ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns});
      run({"ip", "addr", "add", subnet + "1/24", "dev", link});
      run({"ip", "link", "set", link, "up"});
      run({"ip", "-n", ns, "link", "set", "lo", "up"});
      run({"ip", "-n", ns, "addr", "add", subnet + "2/24", "dev", "eth0"});
      run({"ip", "-n", ns, "link", "set", "eth0", "up"});
      run({"ip", "-n", ns, "route", "add", "default", "via", subnet + "1"});
    }
  }

  void TearDown() override {
    if (lab) lab->stop();
    for (auto& d : devices) {
      if (d.wireGuard) {
        (void)d.wireGuard->kill();
        (void)d.wireGuard->wait(Context::background().withTimeout(5s));
      }
      (void)runner.run(Context::background().withTimeout(10s), platform::ProcessSpec{.argv = {"ip", "netns", "del", d.ns}});
      std::error_code ec;
      std::filesystem::remove(std::string(platform::kWireGuardSocketDir) + "/" + d.iface + ".sock", ec);
    }
  }

  platform::ProcessResult run(std::vector<std::string> argv) {
    auto r = runner.run(ctx, platform::ProcessSpec{.argv = argv});
    EXPECT_TRUE(r && r->success()) << platform::describeArgv(argv) << ": " << (r ? r->output : r.error().message());
    return r ? *r : platform::ProcessResult{};
  }

  void startLab() {
    wireGuard = std::make_unique<platform::WireGuardGoFactory>(runner);
    adapter = std::make_unique<platform::LinuxAdapterConfig>(runner);
    forwarding = std::make_unique<platform::LinuxPacketForwarding>(runner);
    udp = std::make_unique<platform::LinuxUdpNetwork>();
    LabOptions opts;
    opts.relay.wireGuard = true;
    opts.relay.publicHost = "10.201.1.1";
    opts.relay.device.interfaceName = "cvr" + tag;
    opts.relay.device.redirectName = "cvlab_e2e_" + tag;
    opts.platform = LabPlatform{wireGuard.get(), adapter.get(), forwarding.get(), udp.get()};
    auto started = LabServer::start(std::move(opts));
    ASSERT_TRUE(started) << started.error().message();
    lab = std::move(*started);
  }

  // Registers the device with the lab and brings up its wireguard-go with the relay as its
  // one peer, reached at the relay block's host on `relayPort`.
  void join(Device& d, int relayPort) {
    net::Client client;
    net::ClientRequest req{.method = "POST", .url = lab->url() + "/api/mesh/register", .headers = {}, .body = {}};
    req.headers.set("Authorization", "Bearer " + lab->token());
    req.body = jsonCompact(Json{{"device_name", d.ns}, {"endpoint", ""}, {"wg_pub_key", d.publicKey}});
    auto r = client.fetch(ctx, std::move(req));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    auto reply = parseJson(r->body);
    ASSERT_TRUE(reply);
    d.meshIp = (*reply)["mesh_ip"].get<std::string>();
    auto relayKey = base64Decode((*reply)["relay"]["pub_key"].get<std::string>());
    ASSERT_TRUE(relayKey && relayKey->size() == 32);
    std::string endpoint = (*reply)["relay"]["endpoint"].get<std::string>();
    ASSERT_EQ(endpoint, "10.201.1.1:51820");

    auto child = runner.start(platform::ProcessSpec{
        .argv = {"ip", "netns", "exec", d.ns, "wireguard-go", "-f", d.iface},
        .env = {{"WG_PROCESS_FOREGROUND", "1"}, {"LOG_LEVEL", "error"}}});
    ASSERT_TRUE(child) << child.error().message();
    d.wireGuard = std::move(*child);
    std::string socket = std::string(platform::kWireGuardSocketDir) + "/" + d.iface + ".sock";
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket)) << "wireguard-go did not open " << socket;
    auto st = platform::uapiSet(ctx, socket,
                                "private_key=" + hexEncode(d.privateKey) + "\nlisten_port=0\npublic_key=" +
                                    hexEncode(*relayKey) + "\nendpoint=10.201.1.1:" + std::to_string(relayPort) +
                                    "\nallowed_ip=100.64.0.0/10\npersistent_keepalive_interval=25\n");
    ASSERT_TRUE(st) << st.error().message();
    run({"ip", "-n", d.ns, "addr", "add", d.meshIp + "/24", "dev", d.iface});
    run({"ip", "-n", d.ns, "link", "set", d.iface, "up"});
  }

  // Pings `to` from the device's namespace until one answer comes (a handshake comes
  // first), at most ten tries of two seconds; the answer's line, or "" with none.
  std::string pingFrom(const Device& from, const std::string& to) {
    std::string last;
    for (int i = 0; i < 10; i++) {
      auto r = runner.run(ctx, platform::ProcessSpec{.argv = {"ip", "netns", "exec", from.ns, "ping", "-n", "-c1", "-W2", to}});
      if (r && r->success()) {
        auto at = r->output.find("ttl=");
        return at == std::string::npos ? r->output : r->output.substr(at, r->output.find(' ', at) - at);
      }
      last = r ? r->output : r.error().message();
    }
    ADD_FAILURE() << "no answer from " << to << ": " << last << "\n" << relayDump();
    return "";
  }

  std::string relayDump() {
    auto r = runner.run(ctx, platform::ProcessSpec{.argv = {"wg", "show", "cvr" + tag, "dump"}});
    return r ? r->output : r.error().message();
  }
};

TEST_F(RelayE2eTest, DevicesReachEachOtherThroughTheRelayOnBothPortsAndARemovedOneDoesNot) {
  startLab();
  ASSERT_TRUE(lab);
  join(devices[0], 51820);
  join(devices[1], 443);  // through the redirect to the relay's port
  EXPECT_EQ(pingFrom(devices[0], devices[1].meshIp), "ttl=63");
  EXPECT_EQ(pingFrom(devices[1], devices[0].meshIp), "ttl=63");
  std::string dump = relayDump();
  EXPECT_NE(dump.find(devices[0].meshIp + "/32"), std::string::npos) << dump;
  EXPECT_NE(dump.find(devices[1].meshIp + "/32"), std::string::npos) << dump;

  lab->removeDevice(devices[1].ns);
  dump = relayDump();
  EXPECT_EQ(dump.find(devices[1].meshIp + "/32"), std::string::npos) << dump;
  EXPECT_NE(dump.find(devices[0].meshIp + "/32"), std::string::npos) << dump;
}

}  // namespace
}  // namespace cv::lab
