#pragma once
// Tests only: the real corvane-service in a network namespace of its own, driven over its
// control socket against corvane-lab on the namespace's loopback. The test's thread enters
// the namespace (the lab binds there), so the test reaches the service's servers on
// 127.0.0.1 too. wireguard-go's socket folder is private to the test, so the tests never
// meet a mesh running on the machine, nor each other. The including target defines
// CV_SERVICE_BINARY.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "lab/lab_server.hpp"
#include "lab/netns_lab.hpp"
#include "lab/service_control.hpp"
#include "platform/linux/namespaces_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/temp_dir.hpp"

namespace cv::lab::test {

using namespace std::chrono_literals;

inline constexpr Duration kStepTimeout = 20s;
inline const char* kInterface = "CorVane";

inline platform::LinuxProcessRunner& runner() {
  static platform::LinuxProcessRunner r;
  return r;
}

inline Result<platform::ProcessResult> run(std::vector<std::string> argv) {
  return runner().run(Context::background().withTimeout(kStepTimeout), platform::ProcessSpec{.argv = std::move(argv)});
}

inline std::string skipReason() {
  if (geteuid() != 0) return "needs root (network namespaces, TUN interfaces)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  auto wg = run({"wireguard-go", "--version"});
  if (!wg || !wg->success()) return "needs wireguard-go on PATH";
  auto ip = run({"ip", "netns", "list"});
  if (!ip || !ip->success()) return "needs ip with network namespace support";
  return {};
}

inline std::vector<int> processesIn(const std::string& ns, const std::string& comm) {
  return lab::namespacePids(runner(), ns, comm);
}

struct ServiceInNamespace : ::testing::Test {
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

}  // namespace cv::lab::test
