/*
 * Checks installing and uninstalling against a fake service manager that records each call as text
 * and can be told to fail a named one. The tests compare the whole call list, so an added, missing
 * or reordered step fails them, and they pin the exact error texts. No real service is touched.
 */
#include "service/install.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_service_manager.hpp"

namespace cv::service {
namespace {

using platform::FakeServiceManager;
using platform::Paths;
using platform::ServiceState;
using Calls = std::vector<std::string>;

const std::string kExe = "/opt/corvane/corvane-service";
// The empty map stands for an environment without variables; the executable path is passed
// separately, so the result does not depend on the machine running the test.
Paths paths() { return Paths::fromMap({}, kExe); }

TEST(Install, NewServiceIsCreatedWithItsRegistrationRecoveryAndStarted) {
  FakeServiceManager scm;
  ASSERT_TRUE(installService(scm, paths()));
  // Event source and recovery come after create, since they belong to a registered service, and
  // before start, so they are in place for the first run.
  EXPECT_EQ(scm.calls(), (Calls{"connect", "open CorVane", "create CorVane", "addEventSource CorVane",
                                "configureRecovery CorVane", "start CorVane"}));
  auto s = scm.service("CorVane");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::Running);
  const auto& r = s->registration;
  EXPECT_EQ(r.displayName, "CorVane Mesh Service");
  EXPECT_EQ(r.description,
            "Manages WireGuard mesh networking for CorVane tunnels. Allows corva.exe to use mesh without administrator "
            "privileges.");
  EXPECT_EQ(r.executable, kExe);
  EXPECT_EQ(r.recovery.resetAfter, std::chrono::seconds(86400));
  EXPECT_EQ(r.recovery.restartDelays,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(30000), std::chrono::milliseconds(60000),
                                                    std::chrono::milliseconds(300000)}));
  EXPECT_TRUE(r.recovery.onNonZeroExit);
}

// Each state gets a fresh fake, so the recorded calls belong to one install. Running and
// StartPending stop after the state query; Stopped adds a single start.
TEST(Install, ExistingServiceIsOnlyStartedWhenNotRunning) {
  struct Case {
    ServiceState state;
    Calls calls;
  };
  for (const auto& c : std::vector<Case>{
           {ServiceState::Running, {"connect", "open CorVane", "state CorVane"}},
           {ServiceState::StartPending, {"connect", "open CorVane", "state CorVane"}},
           {ServiceState::Stopped, {"connect", "open CorVane", "state CorVane", "start CorVane"}},
       }) {
    FakeServiceManager scm;
    // The registered path differs from the one paths() supplies, so an install that rewrote the
    // registration would show up in the last check.
    scm.add(serviceRegistration("/old/path/corvane-service"), c.state);
    ASSERT_TRUE(installService(scm, paths()));
    EXPECT_EQ(scm.calls(), c.calls);
    EXPECT_EQ(scm.service("CorVane")->registration.executable, "/old/path/corvane-service");  // untouched
  }
}

TEST(Install, ErrorTexts) {
  struct Case {
    std::string failing;
    bool existing;
    std::string error;
  };
  // "start" appears twice because the text depends on the branch: an existing service gives the
  // short prefix, a newly created one gives the longer message with the manual command.
  for (const auto& c : std::vector<Case>{
           {"connect", false, "connect to SCM (are you running as Administrator?): Access is denied."},
           {"state", true, "query service: Access is denied."},
           {"start", true, "start service: Access is denied."},
           {"create", false, "create service: Access is denied."},
           {"start", false,
            "service created but failed to start: Access is denied.\nYou can start it manually: sc start CorVane"},
       }) {
    FakeServiceManager scm;
    // A stopped service is needed here, because a running one would return before start is
    // reached.
    if (c.existing) scm.add(serviceRegistration(kExe), ServiceState::Stopped);
    scm.failOn(c.failing, "Access is denied.");
    auto st = installService(scm, paths());
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().message(), c.error);
  }
  FakeServiceManager scm;
  scm.failOn("start", "Access is denied.");
  (void)installService(scm, paths());
  EXPECT_TRUE(scm.service("CorVane"));  // stays installed after a failed first start

  // Without an executable path the install ends before connecting, hence the empty call list.
  FakeServiceManager untouched;
  auto noExe = installService(untouched, Paths::fromMap({}));
  ASSERT_FALSE(noExe);
  EXPECT_EQ(noExe.error().message(), "get exe path: executable path unknown");
  EXPECT_TRUE(untouched.calls().empty());
}

TEST(Uninstall, StopsDeletesAndRemovesTheEventSource) {
  FakeServiceManager scm;
  scm.add(serviceRegistration(kExe), ServiceState::Running);
  scm.failOn("stop", "The service cannot accept control messages at this time.");  // ignored
  // A zero wait replaces the default of two seconds, so the test does not sleep.
  ASSERT_TRUE(uninstallService(scm, Duration::zero()));
  EXPECT_EQ(scm.calls(), (Calls{"connect", "open CorVane", "stop CorVane", "remove CorVane", "removeEventSource CorVane"}));
  EXPECT_FALSE(scm.service("CorVane"));
}

TEST(Uninstall, ErrorTexts) {
  // Nothing was added to this fake, so open fails and the uninstall ends before stop.
  FakeServiceManager absent;
  auto st = uninstallService(absent, Duration::zero());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "service not found: The specified service does not exist as an installed service.");

  FakeServiceManager denied;
  denied.add(serviceRegistration(kExe), ServiceState::Stopped);
  denied.failOn("remove", "Access is denied.");
  EXPECT_EQ(uninstallService(denied, Duration::zero()).error().message(), "delete service: Access is denied.");
  // The failure set for remove is still active, but connect runs first, so its text is the one
  // returned.
  denied.failOn("connect", "Access is denied.");
  EXPECT_EQ(uninstallService(denied, Duration::zero()).error().message(),
            "connect to SCM (are you running as Administrator?): Access is denied.");
}

}  // namespace
}  // namespace cv::service
