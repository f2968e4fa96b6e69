// Two devices on the mesh for real: each a corvane-service process with its own wireguard-go
// in a network namespace of its own (and its own wireguard-go socket folder, so both have
// "CorVane"), joined to corvane-lab, whose relay runs with real wireguard-go in the test's
// own namespace, the router between the devices. The router drops UDP between the
// devices, so the relay is the only path: a ping between the mesh addresses crosses it
// (TTL 63 on arrival). With all UDP out of a device dropped, the relay path must find the
// lab's WebSocket at https://10.201.1.1/cv-relay, and find its way back when UDP returns.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "lab/netns_lab.hpp"
#include "net/tls_cert.hpp"
#include "platform/linux/process_linux.hpp"
#include "service/mesh/e2e_control.hpp"
#include "service/mesh/relay_env.hpp"
#include "testing/temp_dir.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStepTimeout = 20s;
constexpr Duration kRebuildTimeout = 30s;
// The relay path's stale limit in the fallback scenario (200 s in production), and how long
// each move may take with it: the echo probe's 5 s, then this limit on each port.
constexpr std::chrono::seconds kShortStale{5};
constexpr Duration kFallbackTimeout = 60s;
const char* kInterface = "CorVane";

struct Service {
  lab::NetnsDevice net;
  std::string deviceId;
  std::string dir;
  std::string socketPath;
  std::unique_ptr<platform::ChildProcess> process;
  std::string meshIp;
};

struct MeshRelayEndToEnd : ::testing::Test {
  platform::LinuxProcessRunner runner;
  lab::NetnsLab topology{runner};
  testing::TempDir dir;
  std::vector<Service> services;
  std::string labCertFile;

  void SetUp() override {
    if (auto why = lab::netnsSkipReason(runner); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(topology.enterRelayNamespace());
    for (int i = 0; i < 2; i++) {
      auto added = topology.addDevice();
      ASSERT_TRUE(added) << added.error().message();
      Service s;
      s.net = *added;
      s.deviceId = "device-" + std::string(1, char('a' + i));
      s.dir = dir.file(s.deviceId);
      s.socketPath = s.dir + "/corvane-svc.sock";
      services.push_back(std::move(s));
    }
    // No direct path: the router forwards no UDP between the devices.
    auto dropped = topology.run({"nft", "-f", "-"}, "table inet cvlab_nodirect {\n"
                                                    "  chain forward {\n"
                                                    "    type filter hook forward priority 0;\n"
                                                    "    meta l4proto udp drop\n"
                                                    "  }\n"
                                                    "}\n");
    ASSERT_TRUE(dropped) << dropped.error().message();
  }

  // The lab answers on https://10.201.1.1 (port 443), which also carries the relay's
  // WebSocket: the devices trust its certificate through SSL_CERT_FILE.
  void startLab(bool webSocket) {
    auto cert = net::loadOrGenerateCert(dir.file("lab"), services[0].net.relaySide);
    ASSERT_TRUE(cert) << cert.error().message();
    labCertFile = dir.file("lab") + "/.tls/cert.pem";
    ASSERT_TRUE(fileExists(labCertFile));
    lab::LabOptions opts;
    opts.host = services[0].net.relaySide;
    opts.port = 443;
    opts.tls = cert->identity;
    opts.relay.publicHost = services[0].net.relaySide;
    opts.relay.echo = true;
    // On the device's side of the router: an echo bound to every address would answer from
    // the address facing the device, which a probe of 10.201.1.1 does not take as the answer.
    opts.relay.echoHost = services[0].net.relaySide;
    opts.relay.webSocket = webSocket;
    auto started = topology.startLab(std::move(opts));
    ASSERT_TRUE(started) << started.error().message();
  }

  void start(Service& s, std::vector<std::pair<std::string, std::string>> env = {}) {
    ASSERT_TRUE(ensureDir(s.dir + "/ProgramData", 0700));
    env.insert(env.end(), {{"ProgramData", s.dir + "/ProgramData"},
                           {"LOCALAPPDATA", s.dir + "/LocalAppData"},
                           {"CORVANE_CONTROL_SOCKET", s.socketPath},
                           {"SSL_CERT_FILE", labCertFile}});
    auto child = runner.start(platform::ProcessSpec{
        .argv = {CV_NETNS_RUN_BINARY, s.net.ns, CV_SERVICE_BINARY, "run"}, .env = std::move(env),
        .outputFile = serviceLog(s)});
    ASSERT_TRUE(child) << child.error().message();
    s.process = std::move(*child);
    for (int i = 0; i < 400 && !fileExists(s.socketPath); i++) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fileExists(s.socketPath)) << s.deviceId << " did not open its control socket";
  }

  void TearDown() override {
    if (HasFailure()) printEveryNamespace();
    for (auto& s : services) {
      if (!s.process) continue;
      ::kill(s.process->pid(), SIGTERM);
      if (!s.process->wait(Context::background().withTimeout(15s))) {
        (void)s.process->kill();
        (void)s.process->wait(Context::background().withTimeout(5s));
      }
      // Whatever is left in the namespace was started by this test: end it by pid.
      for (const char* comm : {"wireguard-go", "corvane-service"})
        for (int pid : lab::namespacePids(runner, s.net.ns, comm)) ::kill(pid, SIGKILL);
    }
  }

  // Each device's log and WireGuard view, and the relay's, for a failed scenario.
  void printEveryNamespace() {
    for (auto& s : services) {
      auto log = readFile(serviceLog(s));
      std::cerr << "---- " << s.deviceId << " (" << s.net.ns << ") service log ----\n"
                << (log ? *log : log.error().message()) << "\n";
      if (!s.process) continue;
      auto wg = topology.run({"nsenter", "-t", std::to_string(s.process->pid()), "-m", "-n", "wg", "show", kInterface});
      std::cerr << "---- " << s.deviceId << " wg show ----\n" << (wg ? wg->output : wg.error().message()) << "\n";
    }
    std::cerr << "---- relay wg show dump ----\n" << topology.relayDump() << "\n";
  }

  // A foreground run logs to its standard output.
  static std::string serviceLog(const Service& s) { return s.dir + "/service.log"; }

  Json command(const Service& s, const Json& request) { return e2e::controlCommand(s.socketPath, request, kStepTimeout); }
  Json status(const Service& s) { return command(s, {{"cmd", "status"}}); }

  void join(Service& s) {
    Json joined = command(s, {{"cmd", "join"},
                              {"token", topology.lab().token()},
                              {"device_id", s.deviceId},
                              {"public_ip", ""},
                              {"control_url", topology.lab().url()}});
    ASSERT_EQ(joined.value("ok", false), true) << s.deviceId << ": " << joined.dump();
    s.meshIp = joined.value("mesh_ip", "");
    ASSERT_FALSE(s.meshIp.empty()) << joined.dump();
  }

  std::string ping(const Service& from, const Service& to) {
    auto ttl = topology.pingTtl(from.net.ns, to.meshIp);
    if (!ttl) ADD_FAILURE() << from.deviceId << " -> " << to.deviceId << ": " << ttl.error().message();
    return ttl ? *ttl : "";
  }

  // The relay's endpoint in the device's WireGuard, as wireguard-tools reads it.
  std::string relayEndpoint(const Service& s) {
    auto r = topology.run({"nsenter", "-t", std::to_string(s.process->pid()), "-m", "-n", "wg", "show", kInterface,
                           "endpoints"});
    if (!r) return r.error().message();
    auto tab = r->output.find('\t');
    return tab == std::string::npos ? r->output : std::string(trimSpace(r->output.substr(tab + 1)));
  }

  // relay_port.json as the device saved it; null while it has none.
  Json savedRelayPort(const Service& s) {
    auto text = readFile(s.dir + "/ProgramData/Corvane/relay_port.json");
    if (!text) return nullptr;
    auto j = parseJson(*text);
    return j ? *j : Json("not JSON: " + *text);
  }

  // Starts sync rounds on the device (each checks the relay's port and, in TCP mode, probes
  // the echo) until `done` holds, at most `timeout`.
  bool syncUntil(const Service& s, Duration timeout, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      EXPECT_EQ(command(s, {{"cmd", "sync-now"}}).value("ok", false), true);
      std::this_thread::sleep_for(1s);
    }
    return done();
  }

  std::string interfaceAddress(const Service& s) {
    auto r = topology.run({"ip", "-n", s.net.ns, "-4", "-o", "addr", "show", "dev", kInterface});
    return r ? r->output : std::string();
  }
};

TEST_F(MeshRelayEndToEnd, TwoDevicesPingThroughTheRelayAndAgainAfterTheWatchdogRebuildsADeletedInterface) {
  ASSERT_NO_FATAL_FAILURE(startLab(false));
  for (auto& s : services) ASSERT_NO_FATAL_FAILURE(start(s));
  for (auto& s : services) ASSERT_NO_FATAL_FAILURE(join(s));
  EXPECT_NE(services[0].meshIp, services[1].meshIp);
  for (auto& s : services) EXPECT_EQ(status(s).value("mesh_status", ""), "running") << status(s).dump();

  EXPECT_EQ(ping(services[0], services[1]), "ttl=63");
  EXPECT_EQ(ping(services[1], services[0]), "ttl=63");
  std::string relay = topology.relayDump();
  for (auto& s : services) EXPECT_NE(relay.find(s.meshIp + "/32"), std::string::npos) << relay;

  // The interface goes away under the service: the next round's watchdog rebuilds it with
  // the same address and re-applies the relay peer.
  auto deleted = topology.run({"ip", "-n", services[0].net.ns, "link", "del", kInterface});
  ASSERT_TRUE(deleted) << deleted.error().message();
  ASSERT_EQ(interfaceAddress(services[0]), "");
  bool rebuilt = false;
  auto deadline = std::chrono::steady_clock::now() + kRebuildTimeout;
  while (!rebuilt && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(command(services[0], {{"cmd", "sync-now"}}).value("ok", false), true);
    std::this_thread::sleep_for(500ms);
    rebuilt = interfaceAddress(services[0]).find("inet " + services[0].meshIp + "/24") != std::string::npos &&
              status(services[0]).value("mesh_status", "") == "running";
  }
  ASSERT_TRUE(rebuilt) << interfaceAddress(services[0]) << status(services[0]).dump();
  auto log = readFile(serviceLog(services[0]));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("watchdog detected problem"), std::string::npos);

  EXPECT_EQ(ping(services[0], services[1]), "ttl=63");
  EXPECT_EQ(ping(services[1], services[0]), "ttl=63");
}

TEST_F(MeshRelayEndToEnd, WithAllUdpDroppedTheRelayMovesToTheWebSocketAndBackToItsPortWhenUdpReturns) {
  ASSERT_NO_FATAL_FAILURE(startLab(true));
  Service& blocked = services[0];
  // Every UDP datagram out of the device is dropped, but for loopback (the tunnel's).
  auto dropped = topology.run({"ip", "netns", "exec", blocked.net.ns, "nft", "-f", "-"},
                              "table inet cvlab_noudp {\n"
                              "  chain output {\n"
                              "    type filter hook output priority 0;\n"
                              "    oifname != \"lo\" meta l4proto udp drop\n"
                              "  }\n"
                              "}\n");
  ASSERT_TRUE(dropped) << dropped.error().message();
  ASSERT_NO_FATAL_FAILURE(start(blocked, {{mesh::kRelayStaleSecondsEnv, std::to_string(kShortStale.count())}}));
  ASSERT_NO_FATAL_FAILURE(start(services[1]));
  for (auto& s : services) ASSERT_NO_FATAL_FAILURE(join(s));

  // The echo does not answer (start on 443), 443 goes stale, then the tunnel.
  ASSERT_TRUE(syncUntil(blocked, kFallbackTimeout, [&] {
    return savedRelayPort(blocked) == Json{{"preferred_port", 443}, {"tcp_mode", true}} &&
           relayEndpoint(blocked).starts_with("127.0.0.1:");
  })) << relayEndpoint(blocked) << " " << savedRelayPort(blocked).dump();
  EXPECT_EQ(ping(blocked, services[1]), "ttl=63");
  EXPECT_EQ(ping(services[1], blocked), "ttl=63");

  auto lifted = topology.run({"ip", "netns", "exec", blocked.net.ns, "nft", "delete", "table", "inet", "cvlab_noudp"});
  ASSERT_TRUE(lifted) << lifted.error().message();
  std::string preferred = blocked.net.relaySide + ":51820";
  ASSERT_TRUE(syncUntil(blocked, kFallbackTimeout, [&] { return relayEndpoint(blocked) == preferred; }))
      << relayEndpoint(blocked);
  EXPECT_EQ(ping(blocked, services[1]), "ttl=63");
  auto log = readFile(serviceLog(blocked));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("leaving TCP mode, back to UDP/51820"), std::string::npos);
  EXPECT_TRUE(syncUntil(blocked, kStepTimeout, [&] { return savedRelayPort(blocked) == Json{{"preferred_port", 51820}}; }))
      << savedRelayPort(blocked).dump();
}

}  // namespace
}  // namespace cv
