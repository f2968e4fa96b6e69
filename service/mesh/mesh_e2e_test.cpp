// The real corvane-service with wireguard-go in a network namespace of its own, driven over
// its control socket against corvane-lab on the namespace's loopback. The interface name
// "CorVane" lives in that namespace and wireguard-go's socket folder in a private mount
// namespace, so the tests never meet a mesh running on the machine, nor each other.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "lab/lab_server.hpp"
#include "lab/netns_lab.hpp"
#include "platform/linux/namespaces_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "lab/service_control.hpp"
#include "testing/temp_dir.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStepTimeout = 20s;
const char* kInterface = "CorVane";

platform::LinuxProcessRunner& runner() {
  static platform::LinuxProcessRunner r;
  return r;
}

Result<platform::ProcessResult> run(std::vector<std::string> argv) {
  return runner().run(Context::background().withTimeout(kStepTimeout), platform::ProcessSpec{.argv = std::move(argv)});
}

std::string skipReason() {
  if (geteuid() != 0) return "needs root (network namespaces, TUN interfaces)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  auto wg = run({"wireguard-go", "--version"});
  if (!wg || !wg->success()) return "needs wireguard-go on PATH";
  auto ip = run({"ip", "netns", "list"});
  if (!ip || !ip->success()) return "needs ip with network namespace support";
  return {};
}

std::vector<int> processesIn(const std::string& ns, const std::string& comm) {
  return lab::namespacePids(runner(), ns, comm);
}

struct MeshEndToEnd : ::testing::Test {
  std::string ns = "cve2e" + std::to_string(getpid());
  testing::TempDir dir;
  std::string socketPath = dir.file("corvane-svc.sock");
  int homeNs = -1;
  bool nsCreated = false;
  std::unique_ptr<lab::LabServer> lab;
  std::unique_ptr<platform::ChildProcess> service;

  void SetUp() override {
    if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    // This thread, and every program it starts from now on, gets an empty wireguard-go socket
    // folder of its own; the programs inherit it through `ip netns exec`.
    auto privateFolder = platform::privateWireGuardSocketFolder();
    ASSERT_TRUE(privateFolder) << privateFolder.error().message();
    auto added = run({"ip", "netns", "add", ns});
    ASSERT_TRUE(added && added->success()) << (added ? added->output : added.error().message());
    nsCreated = true;
    auto lo = run({"ip", "-n", ns, "link", "set", "lo", "up"});
    ASSERT_TRUE(lo && lo->success());

    // The lab listens on the namespace's loopback: this thread enters the namespace to bind.
    homeNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0) << errnoText(errno);
    ::close(target);
    auto started = lab::LabServer::start(lab::LabOptions{});
    ASSERT_TRUE(started) << started.error().message();
    lab = std::move(*started);

    ASSERT_TRUE(ensureDir(dir.file("ProgramData"), 0700));
    auto child = runner().start(platform::ProcessSpec{
        .argv = {"ip", "netns", "exec", ns, CV_SERVICE_BINARY, "run"},
        .env = {{"ProgramData", dir.file("ProgramData")},
                {"LOCALAPPDATA", dir.file("LocalAppData")},
                {"CORVANE_CONTROL_SOCKET", socketPath}},
        .outputFile = dir.file("service.log")});
    ASSERT_TRUE(child) << child.error().message();
    service = std::move(*child);
    for (int i = 0; i < 400 && !fileExists(socketPath); i++) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fileExists(socketPath)) << "the service did not open its control socket";
  }

  void TearDown() override {
    if (service) {
      ::kill(service->pid(), SIGTERM);
      if (!service->wait(Context::background().withTimeout(15s))) {
        (void)service->kill();
        (void)service->wait(Context::background().withTimeout(5s));
      }
    }
    if (lab) lab->stop();
    if (HasFailure()) {
      auto log = readFile(dir.file("service.log"));
      std::cerr << "---- service log ----\n" << (log ? *log : log.error().message()) << "\n";
    }
    if (homeNs >= 0) {
      ::setns(homeNs, CLONE_NEWNET);
      ::close(homeNs);
    }
    if (nsCreated) {
      // Whatever the service left in the namespace was started by this test: end it by pid.
      for (const char* comm : {"wireguard-go", "corvane-service"})
        for (int pid : processesIn(ns, comm)) ::kill(pid, SIGKILL);
      (void)run({"ip", "netns", "del", ns});
    }
  }

  Json command(const Json& request) { return lab::controlCommand(socketPath, request, kStepTimeout); }
  Json status() { return command({{"cmd", "status"}}); }
  Json join() {
    return command({{"cmd", "join"},
                    {"token", lab->token()},
                    {"device_id", "e2e-device"},
                    {"public_ip", ""},
                    {"control_url", lab->url()}});
  }
  bool waitForStatus(const std::string& want, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (status().value("mesh_status", "") == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string ipOutput(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    auto r = run(args);
    return r && r->success() ? r->output : std::string();
  }
};

TEST_F(MeshEndToEnd, JoinSyncAdminDisableAndLeaveWithTheRealDevice) {
  Json joined = join();
  ASSERT_EQ(joined.value("ok", false), true) << joined.dump();
  EXPECT_EQ(joined.value("mesh_ip", ""), "100.64.0.2");
  EXPECT_GT(joined.value("listen_port", 0), 0);

  std::string link = ipOutput({"-o", "link", "show", "dev", kInterface});
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  std::string addr = ipOutput({"-4", "-o", "addr", "show", "dev", kInterface});
  EXPECT_NE(addr.find("inet 100.64.0.2/24"), std::string::npos) << addr;
  EXPECT_EQ(processesIn(ns, "wireguard-go").size(), 1u);

  Json running = status();
  EXPECT_EQ(running.value("mesh_status", ""), "running") << running.dump();
  EXPECT_EQ(running.value("mesh_running", false), true);
  EXPECT_EQ(running.value("mesh_ip", ""), "100.64.0.2");

  // "sync-now" registers at once, long before the 30 s round.
  size_t before = lab->registrations().size();
  EXPECT_EQ(command({{"cmd", "sync-now"}}).value("ok", false), true);
  EXPECT_TRUE(lab->waitForRegistrations(before + 1, kStepTimeout));

  lab->scriptNextRegistration("e2e-device", {403, R"({"permanent":true})"});
  EXPECT_EQ(command({{"cmd", "sync-now"}}).value("ok", false), true);
  EXPECT_TRUE(lab->waitForRegistrations(before + 2, kStepTimeout));
  ASSERT_TRUE(waitForStatus("admin-disabled", kStepTimeout)) << status().dump();
  EXPECT_EQ(status().value("mesh_status_reason", ""), "Sign out and sign in to retry.");

  // The admin lifted the block: the next registration succeeds and clears the status. The
  // first wake ends the pause; a later one starts the round.
  bool registered = false;
  for (int i = 0; i < 20 && !registered; i++) {
    EXPECT_EQ(command({{"cmd", "sync-now"}}).value("ok", false), true);
    registered = lab->waitForRegistrations(before + 3, 1s);
  }
  EXPECT_TRUE(registered);
  EXPECT_TRUE(waitForStatus("running", kStepTimeout)) << status().dump();

  lab->scriptNextRegistration("e2e-device", {403, R"({"permanent":true})"});
  EXPECT_EQ(command({{"cmd", "sync-now"}}).value("ok", false), true);
  ASSERT_TRUE(waitForStatus("admin-disabled", kStepTimeout)) << status().dump();

  // The loop now pauses for 30 min; leave must not wait for it.
  Json left = command({{"cmd", "leave"}});
  EXPECT_EQ(left.value("ok", false), true) << left.dump();
  EXPECT_EQ(ipOutput({"-o", "link", "show", "dev", kInterface}), "");
  EXPECT_TRUE(processesIn(ns, "wireguard-go").empty());
  EXPECT_EQ(status().value("mesh_status", ""), "off");
}

TEST_F(MeshEndToEnd, StoppingTheServiceTakesTheInterfaceAndWireGuardGoWithIt) {
  Json joined = join();
  ASSERT_EQ(joined.value("ok", false), true) << joined.dump();
  ASSERT_EQ(processesIn(ns, "wireguard-go").size(), 1u);
  ::kill(service->pid(), SIGTERM);
  auto ended = service->wait(Context::background().withTimeout(kStepTimeout));
  ASSERT_TRUE(ended) << "the service did not end on SIGTERM";
  EXPECT_TRUE(ended->success()) << ended->status().error().message();
  EXPECT_EQ(ipOutput({"-o", "link", "show", "dev", kInterface}), "");
  EXPECT_TRUE(processesIn(ns, "wireguard-go").empty());
}

}  // namespace
}  // namespace cv
