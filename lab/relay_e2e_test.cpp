// The lab's relay with real wireguard-go: the test's thread moves into a network namespace
// of its own (the relay's), two device namespaces hang off it on veth links, each with a
// wireguard-go device whose only peer is the relay. A ping between the devices' mesh
// addresses must cross the relay (TTL 63), one device reaching it on the relay port, the
// other on the alternate port.
#include <gtest/gtest.h>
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
#include "lab/netns_lab.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/wireguard_uapi_socket.hpp"

namespace cv::lab {
namespace {

using namespace std::chrono_literals;

struct Device {
  NetnsDevice net;
  std::string iface;
  std::string privateKey;
  std::string publicKey;  // Base64
  std::string meshIp;
  std::unique_ptr<platform::ChildProcess> wireGuard;
};

struct RelayE2eTest : ::testing::Test {
  platform::LinuxProcessRunner runner;
  NetnsLab topology{runner};
  std::vector<Device> devices;
  LabServer* lab = nullptr;
  Context ctx = Context::background().withTimeout(60s);

  void SetUp() override {
    if (auto why = netnsSkipReason(runner); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(topology.enterRelayNamespace());
    for (int i = 0; i < 2; i++) {
      auto added = topology.addDevice();
      ASSERT_TRUE(added) << added.error().message();
      Device d;
      d.net = *added;
      d.iface = "cvd" + topology.tag() + std::string(1, char('a' + i));
      d.privateKey = net::x25519GeneratePrivate();
      d.publicKey = base64Encode(*net::x25519Public(d.privateKey));
      devices.push_back(std::move(d));
    }
  }

  void TearDown() override {
    for (auto& d : devices) {
      if (d.wireGuard) {
        (void)d.wireGuard->kill();
        (void)d.wireGuard->wait(Context::background().withTimeout(5s));
      }
      std::error_code ec;
      std::filesystem::remove(std::string(platform::kWireGuardSocketDir) + "/" + d.iface + ".sock", ec);
    }
  }

  void run(std::vector<std::string> argv) {
    auto r = topology.run(std::move(argv));
    EXPECT_TRUE(r) << r.error().message();
  }

  void startLab() {
    LabOptions opts;
    opts.relay.publicHost = "10.201.1.1";
    auto st = topology.startLab(std::move(opts));
    ASSERT_TRUE(st) << st.error().message();
    lab = &topology.lab();
  }

  // Registers the device with the lab and brings up its wireguard-go with the relay as its
  // one peer, reached at the relay block's host on `relayPort`.
  void join(Device& d, int relayPort) {
    net::Client client;
    net::ClientRequest req{.method = "POST", .url = lab->url() + "/api/mesh/register", .headers = {}, .body = {}};
    req.headers.set("Authorization", "Bearer " + lab->token());
    req.body = jsonCompact(Json{{"device_name", d.net.ns}, {"endpoint", ""}, {"wg_pub_key", d.publicKey}});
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
        .argv = {"ip", "netns", "exec", d.net.ns, "wireguard-go", "-f", d.iface},
        .env = {{"WG_PROCESS_FOREGROUND", "1"}, {"LOG_LEVEL", "error"}}});
    ASSERT_TRUE(child) << child.error().message();
    d.wireGuard = std::move(*child);
    std::string socket = std::string(platform::kWireGuardSocketDir) + "/" + d.iface + ".sock";
    // Bounded, but generous: a loaded two-core machine starts Go programs slowly.
    for (int i = 0; i < 2000 && !std::filesystem::exists(socket); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket)) << "wireguard-go did not open " << socket;
    auto st = platform::uapiSet(ctx, socket,
                                "private_key=" + hexEncode(d.privateKey) + "\nlisten_port=0\npublic_key=" +
                                    hexEncode(*relayKey) + "\nendpoint=10.201.1.1:" + std::to_string(relayPort) +
                                    "\nallowed_ip=100.64.0.0/10\npersistent_keepalive_interval=25\n");
    ASSERT_TRUE(st) << st.error().message();
    run({"ip", "-n", d.net.ns, "addr", "add", d.meshIp + "/24", "dev", d.iface});
    run({"ip", "-n", d.net.ns, "link", "set", d.iface, "up"});
  }

  std::string pingFrom(const Device& from, const std::string& to) {
    auto ttl = topology.pingTtl(from.net.ns, to);
    if (!ttl) ADD_FAILURE() << ttl.error().message() << "\n" << topology.relayDump();
    return ttl ? *ttl : "";
  }
  std::string relayDump() { return topology.relayDump(); }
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

  lab->removeDevice(devices[1].net.ns);
  dump = relayDump();
  EXPECT_EQ(dump.find(devices[1].meshIp + "/32"), std::string::npos) << dump;
  EXPECT_NE(dump.find(devices[0].meshIp + "/32"), std::string::npos) << dump;
}

}  // namespace
}  // namespace cv::lab
