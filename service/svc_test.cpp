/*
 * Runs both service modes inside the test process, with fakes for the mesh, routes, network
 * settings and host, but with a real control socket and real files in a temporary folder. A call
 * that blocks gets its own thread; the test body waits for a sign of progress, then pushes a
 * control request or cancels the context, and joins the thread. The exit values that thread writes
 * are read only after the join. The start that fails needs no thread, because execute returns by
 * itself.
 */
#include "service/svc.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/fake_netconfig.hpp"
#include "platform/fake/fake_service_host.hpp"
#include "testing/temp_dir.hpp"
#include "service/mesh/fake_mesh.hpp"
#include "service/rfc3339.hpp"

namespace cv::service {
namespace {

using platform::ServiceState;
using platform::ServiceStatusReport;
using testing::TempDir;
namespace control = platform::control;

class ServiceRunTest : public ::testing::Test {
 protected:
  // An empty address means svc.sock in the test's folder, so two calls without one name the same
  // socket. The fakes are passed by reference: each result of this function works on the fixture's
  // own objects, which the test can then inspect.
  ServiceDeps deps(std::string address = {}) {
    return ServiceDeps{.paths = platform::Paths::fromMap({{"ProgramData", dir / "pd"}}, dir / "bin/corvane-service"),
                       .net = net,
                       .meshStarter = starter,
                       .exitClient = exitClient,
                       .clock = clock,
                       .controlAddress = address.empty() ? dir / "svc.sock" : address,
                       .allowPeer = [](const platform::PeerCredentials&) { return true; }};
  }
  std::string logText() const { return readFile(dir / "pd/Corvane/service.log").value_or(""); }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }
  // Waits (bounded) until the host has received `n` reports.
  static bool waitForReports(const platform::FakeServiceHost& host, size_t n) {
    // Up to 1000 waits of 10 ms, about 10 s. The count is read again after the loop, so a report
    // that arrives during the last wait still counts.
    for (int i = 0; i < 1000 && host.reports().size() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return host.reports().size() >= n;
  }

  TempDir dir;
  ManualClock clock;
  platform::FakeNetConfig net;
  FakeMeshStarter starter;
  FakeExitClient exitClient;
  platform::FakeServiceHost host;
};

TEST_F(ServiceRunTest, StartsInOrderServesAndStopsOnRequest) {
  CorvaneSvc svc(deps());
  platform::ServiceExit exit;
  std::thread run([&] { exit = svc.execute(host); });
  // The second report is Running, sent once the server listens, so the dial below needs no retry.
  ASSERT_TRUE(waitForReports(host, 2));

  // Running: the channel answers, the log and the start-up work are done.
  auto c = platform::dialLocal(Context(), dir / "svc.sock");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->writeAll("{\"cmd\":\"status\"}\n"));
  char buf[256];
  auto n = (*c)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "{\"ok\":true,\"mesh_status\":\"off\"}\n");
  // Routes an earlier run left were cleaned up before the channel opened.
  EXPECT_EQ(exitClient.calls(), (std::vector<std::string>{"cleanup"}));

  // The first two requests are only logged, as #4 and #6 below, and the loop goes on to the stop.
  // All three can be pushed at once because execute takes them one at a time.
  host.push(control::kInterrogate);
  host.push(control::kParamChange);
  host.push(control::kStop);
  run.join();
  EXPECT_EQ(exit.exitCode, 0u);
  EXPECT_FALSE(exit.serviceSpecific);
  // StopPending is the last report, since a normal stop returns its exit code instead of reporting
  // Stopped.
  EXPECT_EQ(host.reports(),
            (std::vector<ServiceStatusReport>{
                {.state = ServiceState::StartPending},
                {.state = ServiceState::Running, .acceptedControls = 0x1 | 0x4},
                {.state = ServiceState::StopPending},
            }));  // the interrogate changed nothing

  // The firewall rule (its task has ended with the run).
  EXPECT_EQ(net.calls(), (std::vector<std::string>{"rule replace CorVane Service (auto) Corvane " + dir / "bin/corvane-service"}));
  // The service object is still alive and holds the log file open, so this reads what has been
  // written to it so far.
  std::string log = logText();
  EXPECT_EQ(count(log, "[service] running, listening on " + dir / "svc.sock"), 1) << log;
  // The newline in the searched text keeps #4 from also matching a longer number such as #40.
  EXPECT_EQ(count(log, "[service] unexpected control request #4\n"), 1) << log;
  EXPECT_EQ(count(log, "[service] unexpected control request #6\n"), 1) << log;
  EXPECT_EQ(count(log, "[service] shutting down"), 1) << log;
  EXPECT_TRUE(fileExists(dir / "pd/Corvane/fw-registered.txt"));
  // The service object still exists here, so it was the stop, not its destructor, that removed the
  // socket.
  EXPECT_FALSE(fileExists(dir / "svc.sock"));
}

TEST_F(ServiceRunTest, ShutdownStopsLikeStopAndARecentJoinIsRepeated) {
  ASSERT_TRUE(ensureDir(dir / "pd/Corvane"));
  // Leaves a record on disk as an earlier run would, in the folder the service reads. Both stores
  // use the same manual clock, so the join is two hours old when the service looks at it.
  JoinStateStore(dir / "pd/Corvane", clock)
      .write({.deviceId = "laptop", .token = "tok", .controlUrl = "https://c.example", .status = "joined",
              .lastJoinAt = formatRfc3339Local(clock.now() - std::chrono::hours(2))});
  starter.succeedWith(std::make_shared<FakeMesh>("100.64.0.5", 51820, "K="));
  CorvaneSvc svc(deps());
  platform::ServiceExit exit;
  std::thread run([&] { exit = svc.execute(host); });
  // The automatic join runs on its own task after the Running report. Waiting for the mesh start
  // keeps the shutdown below from overtaking it.
  ASSERT_TRUE(starter.waitForStarts(1));
  EXPECT_EQ(starter.requests()[0].token, "tok");
  host.push(control::kShutdown);
  run.join();
  EXPECT_EQ(exit.exitCode, 0u);
  EXPECT_EQ(host.reports().back().state, ServiceState::StopPending);
}

TEST_F(ServiceRunTest, ChannelThatCannotBeServedStopsWithExitCode1) {
  // A regular file where the socket's folder should be makes listening fail.
  ASSERT_TRUE(writeFile(dir / "not-a-folder", "x"));
  CorvaneSvc svc(deps(dir / "not-a-folder/svc.sock"));
  auto exit = svc.execute(host);
  EXPECT_EQ(exit.exitCode, 1u);
  EXPECT_FALSE(exit.serviceSpecific);
  EXPECT_EQ(host.reports(), (std::vector<ServiceStatusReport>{{.state = ServiceState::StartPending},
                                                               {.state = ServiceState::Stopped, .exitCode = 1}}));
  // The log file is set up before the server starts, so the failure is recorded there. The
  // searched text ends before the reason for the failure, which is left open.
  EXPECT_EQ(count(logText(), "[service] failed to start mesh server: listen " + dir / "not-a-folder/svc.sock: "), 1)
      << logText();
}

// The second server gets no context and so could not be told to end; its call returns only because
// the address is taken. The first server runs on until its own context is cancelled.
TEST_F(ServiceRunTest, ForegroundModeServesUntilStoppedAndFailsWhenTheChannelIsTaken) {
  std::vector<std::string> lines;
  // Collects the lines in memory, since this mode writes no log file that could be read back.
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  Context until;
  int status = -1;
  std::thread fg([&] { status = runMeshServer(deps(), until); });
  std::unique_ptr<platform::LocalConnection> c;
  // No host receives reports in this mode, so a successful dial is the sign that the server is up;
  // the wait is at most about 5 s.
  for (int i = 0; i < 500 && !c; i++) {
    if (auto d = platform::dialLocal(Context(), dir / "svc.sock"); d) c = std::move(*d);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(c);

  // A second server on the same channel: the first one keeps it.
  EXPECT_EQ(runMeshServer(deps()), 1);
  until.cancel();
  fg.join();
  // Taken out only after the thread has ended, so its last lines are kept, and before the vector
  // the sink refers to goes away.
  log::setSink(nullptr);
  EXPECT_EQ(status, 0);
  auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("[service] running on " + dir / "svc.sock" + " (debug mode \u2014 Ctrl+C to stop)"));
  EXPECT_TRUE(has("[service] failed to start: listen " + dir / "svc.sock" +
                  ": address already in use: another server is listening"));
  // Clearing routes belongs to the hosted run alone, as does the log file checked next.
  EXPECT_TRUE(exitClient.calls().empty());  // no route clean-up
  EXPECT_FALSE(fileExists(dir / "pd/Corvane/service.log"));
}

}  // namespace
}  // namespace cv::service
