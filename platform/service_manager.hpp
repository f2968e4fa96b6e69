#pragma once
// Registering, starting, stopping and removing a system service: what `install` and
// `uninstall` need from the platform's service manager (the Windows service control
// manager, or systemd).
#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::platform {

// The states a service manager reports, numbered as Windows numbers them.
enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// What happens when the service fails: restart after each delay in turn (the last one
// repeats), counting failures afresh after `resetAfter` without one.
struct RecoveryPolicy {
  std::chrono::seconds resetAfter{0};
  std::vector<std::chrono::milliseconds> restartDelays{};
  bool onNonZeroExit = false;  // a stop with a non-zero exit code counts as a failure
};

// A service that runs one program, without arguments, as the system account, started at boot.
struct ServiceRegistration {
  std::string name;
  std::string displayName{};
  std::string description{};
  std::string executable{};  // absolute path
  RecoveryPolicy recovery{};
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Reaches the service manager; fails when there is none or we may not manage services.
  virtual Status connect() = 0;
  // Succeeds when a service of that name is registered.
  virtual Status open(const std::string& name) = 0;
  virtual Result<ServiceState> state(const std::string& name) = 0;
  virtual Status start(const std::string& name) = 0;
  // Asks the service to stop and returns without waiting.
  virtual Status stop(const std::string& name) = 0;
  // Registers the service and sets it to start at boot.
  virtual Status create(const ServiceRegistration& registration) = 0;
  virtual Status remove(const std::string& name) = 0;
  virtual Status configureRecovery(const ServiceRegistration& registration) = 0;
  // The system event log's source of the service's name.
  virtual Status addEventSource(const std::string& name) = 0;
  virtual Status removeEventSource(const std::string& name) = 0;
  // The command a person types to start the service by hand ("sc start <name>").
  virtual std::string manualStartCommand(const std::string& name) const = 0;
};

}  // namespace cv::platform
