/*
 * Runs the service manager against a scripted process runner and temporary directories, so neither
 * systemd nor root is needed. Each test registers the systemctl calls it expects with their output
 * or exit code, then checks the results, the recorded argument lists and the files on disk. The
 * mixed-case service name is used throughout to show that unit names come out in lower case.
 */
#include "platform/linux/systemd_service_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "platform/fake/fake_process.hpp"
#include "testing/temp_dir.hpp"

namespace cv::platform {

using testing::TempDir;
namespace {

using Argv = std::vector<std::string>;

class SystemdServiceManagerTest : public ::testing::Test {
 protected:
  // This directory stands for the marker of a running systemd that connect() looks for.
  void SetUp() override { ASSERT_TRUE(ensureDir(dir / "run-systemd")); }
  SystemdServiceManager manager() {
    // The manager keeps a reference to the fixture's runner, so commands scripted after it is
    // created still reach it.
    return SystemdServiceManager(runner, {.unitDir = dir / "units",
                                          .systemctl = "systemctl",
                                          .bootedMarker = dir / "run-systemd",
                                          .requireRoot = false});
  }
  TempDir dir;
  FakeProcessRunner runner;
};

TEST_F(SystemdServiceManagerTest, CreateWritesTheUnitThenReloadsAndEnables) {
  runner.on({"systemctl", "daemon-reload"});
  runner.on({"systemctl", "enable", "corvane.service"});
  auto m = manager();
  ServiceRegistration r{.name = "CorVane", .displayName = "CorVane Mesh Service", .executable = "/opt/cv/corvane-service",
                        .recovery = {.restartDelays = {std::chrono::milliseconds(30000)}, .onNonZeroExit = true}};
  ASSERT_TRUE(m.create(r));
  // The exact list proves the order, reload before enable, and that no other command ran.
  EXPECT_EQ(runner.argvs(), (std::vector<Argv>{{"systemctl", "daemon-reload"}, {"systemctl", "enable", "corvane.service"}}));
  auto unit = readFile(dir / "units/corvane.service");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("ExecStart=/opt/cv/corvane-service\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "units/corvane.service").c_str(), &st), 0);
  // The mask strips the file type bits: 0100644 & 0777 is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SystemdServiceManagerTest, OpenAndStateReadTheUnitProperties) {
  // The command succeeds although the unit is missing, so open() has to judge by the printed
  // value. The line break in the output also checks the trimming.
  runner.on({"systemctl", "show", "--property=LoadState", "--value", "corvane.service"}, {.output = "not-found\n"});
  auto m = manager();
  auto missing = m.open("CorVane");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unit corvane.service is not-found");

  // The same command is scripted again with a new answer, which the second open() must see.
  runner.on({"systemctl", "show", "--property=LoadState", "--value", "corvane.service"}, {.output = "loaded\n"});
  EXPECT_TRUE(m.open("CorVane"));

  struct Case {
    std::string active;
    ServiceState state;
  };
  for (const auto& c : std::vector<Case>{{"active", ServiceState::Running},
                                         {"activating", ServiceState::StartPending},
                                         {"deactivating", ServiceState::StopPending},
                                         {"inactive", ServiceState::Stopped},
                                         {"failed", ServiceState::Stopped}}) {
    runner.on({"systemctl", "show", "--property=ActiveState", "--value", "corvane.service"}, {.output = c.active + "\n"});
    // Paused is not an expected value in the table, so a failed query cannot pass for a right
    // answer.
    EXPECT_EQ(m.state("CorVane").value_or(ServiceState::Paused), c.state) << c.active;
  }
}

TEST_F(SystemdServiceManagerTest, FailuresCarryTheCommandStatusAndOutput) {
  // Only the start of the argument list is given here, while the command really run also names the
  // unit.
  runner.on({"systemctl", "start"}, {.exitCode = 5, .output = "Failed to start corvane.service: Unit not found.\n"});
  auto m = manager();
  auto st = m.start("CorVane");
  ASSERT_FALSE(st);
  // The message joins the command line, the exit status and the trimmed output, which lets a user
  // see the cause without running the command again.
  EXPECT_EQ(st.error().message(),
            "systemctl start corvane.service: exit status 5: Failed to start corvane.service: Unit not found.");
}

TEST_F(SystemdServiceManagerTest, StopDoesNotWaitAndRemoveDeletesTheUnit) {
  runner.on({"systemctl", "stop", "--no-block", "corvane.service"});
  runner.on({"systemctl", "disable", "corvane.service"}, {.exitCode = 1});  // already disabled: still removed
  runner.on({"systemctl", "daemon-reload"});
  ASSERT_TRUE(ensureDir(dir / "units"));
  // The content does not matter, since remove() deletes the file without reading it.
  ASSERT_TRUE(writeFile(dir / "units/corvane.service", "[Unit]\n"));
  auto m = manager();
  ASSERT_TRUE(m.stop("CorVane"));
  ASSERT_TRUE(m.remove("CorVane"));
  EXPECT_FALSE(fileExists(dir / "units/corvane.service"));
  // The reload must be the last command, after the file is gone; otherwise systemd would still
  // know the unit.
  EXPECT_EQ(runner.argvs().back(), (Argv{"systemctl", "daemon-reload"}));
}

TEST_F(SystemdServiceManagerTest, ConnectNeedsARunningSystemd) {
  // The marker path is never created, and requireRoot is off so that the result does not depend on
  // who runs the test.
  auto m = SystemdServiceManager(runner, {.unitDir = dir / "units", .bootedMarker = dir / "absent", .requireRoot = false});
  auto st = m.connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemd is not running on this machine (no " + dir / "absent" + ")");
  // The fixture's manager differs in having an existing marker directory, which is enough for
  // connect() to succeed.
  EXPECT_TRUE(manager().connect());
}

}  // namespace
}  // namespace cv::platform
