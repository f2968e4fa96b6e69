/*
 * Registers, starts and removes the service through a ServiceManager that the caller passes in.
 * Both operations connect first and then open the service by name. Installing starts a service
 * that is already there, or creates, configures and starts a new one. Failures of the main steps
 * end the operation with a prefix naming the step, while results of the side steps are dropped
 * with a void cast.
 */
#include "service/install.hpp"

#include <thread>

namespace cv::service {

using platform::ServiceState;

// The restart delays grow from 30 seconds to one minute to five minutes, and the reset period of
// 86400 seconds is one day.
platform::ServiceRegistration serviceRegistration(const std::string& executable) {
  return {.name = kServiceName,
          .displayName = "CorVane Mesh Service",
          .description = "Manages WireGuard mesh networking for CorVane tunnels. Allows corva.exe to use mesh "
                         "without administrator privileges.",
          .executable = executable,
          .recovery = {.resetAfter = std::chrono::seconds(86400),
                       .restartDelays = {std::chrono::milliseconds(30000), std::chrono::milliseconds(60000),
                                         std::chrono::milliseconds(300000)},
                       .onNonZeroExit = true}};
}

Status installService(platform::ServiceManager& manager, const platform::Paths& paths) {
  auto exe = paths.executable();
  if (!exe) return failWrap("get exe path", exe.error());
  if (auto st = manager.connect(); !st) return failWrap("connect to SCM (are you running as Administrator?)", st.error());

  if (manager.open(kServiceName)) {
    auto state = manager.state(kServiceName);
    if (!state) return failWrap("query service", state.error());
    // A pending start counts as success, so start is not requested twice.
    if (*state == ServiceState::Running || *state == ServiceState::StartPending) return ok();
    if (auto st = manager.start(kServiceName); !st) return failWrap("start service", st.error());
    return ok();
  }

  auto registration = serviceRegistration(*exe);
  if (auto st = manager.create(registration); !st) return failWrap("create service", st.error());
  (void)manager.addEventSource(kServiceName);
  (void)manager.configureRecovery(registration);
  // The registration stays in place when this start fails, so the message offers the manual
  // command, and a later install takes the branch for existing services.
  if (auto st = manager.start(kServiceName); !st)
    return fail(Error::withCause("service created but failed to start: " + st.error().message() +
                                     "\nYou can start it manually: " + manager.manualStartCommand(kServiceName),
                                 st.error()));
  return ok();
}

Status uninstallService(platform::ServiceManager& manager, Duration stopWait) {
  if (auto st = manager.connect(); !st) return failWrap("connect to SCM (are you running as Administrator?)", st.error());
  if (auto st = manager.open(kServiceName); !st) return failWrap("service not found", st.error());
  (void)manager.stop(kServiceName);
  // A fixed pause rather than polling: the state is not queried before the removal.
  std::this_thread::sleep_for(stopWait);
  if (auto st = manager.remove(kServiceName); !st) return failWrap("delete service", st.error());
  (void)manager.removeEventSource(kServiceName);
  return ok();
}

}  // namespace cv::service
