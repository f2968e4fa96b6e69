// The real corvane-service with wireguard-go in a network namespace of its own, driven over
// its control socket against corvane-lab on the namespace's loopback. The interface name
// "CorVane" lives in that namespace and wireguard-go's socket folder in a private mount
// namespace, so the tests never meet a mesh running on the machine, nor each other.
#include "lab/service_netns_fixture.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace lab::test;
struct MeshEndToEnd : ServiceInNamespace {};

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
