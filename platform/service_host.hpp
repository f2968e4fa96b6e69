#pragma once
// Running as a system service: the status reports a service makes to its manager and the
// control requests it receives. The service's own logic talks only to ServiceHost, so that
// tests drive it with a scripted queue of requests.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/paths.hpp"
#include "platform/service_manager.hpp"

namespace cv::platform {

// Control request codes, numbered as Windows numbers them.
namespace control {
constexpr uint32_t kStop = 1;
constexpr uint32_t kPause = 2;
constexpr uint32_t kContinue = 3;
constexpr uint32_t kInterrogate = 4;
constexpr uint32_t kShutdown = 5;
constexpr uint32_t kParamChange = 6;
}  // namespace control

// Bits of the controls a running service accepts.
namespace accepts {
constexpr uint32_t kStop = 0x1;
constexpr uint32_t kShutdown = 0x4;
}  // namespace accepts

struct ServiceStatusReport {
  ServiceState state = ServiceState::Stopped;
  uint32_t acceptedControls = 0;
  uint32_t exitCode = 0;
  bool serviceSpecificExitCode = false;
  bool operator==(const ServiceStatusReport&) const = default;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual void report(const ServiceStatusReport& status) = 0;
  // The next control request; blocks until one arrives. None when the queue has closed.
  virtual std::optional<uint32_t> nextControl() = 0;
};

// What the service's main function returns.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};
using ServiceMain = std::function<ServiceExit(ServiceHost& host)>;

// Whether the service manager started this process as a service.
Result<bool> startedAsService(const Paths& paths);

// Runs `main` as the service `name` until it returns, then reports the service stopped.
// The result is the exit status the process should end with. Must be called before the
// process starts any thread.
Result<int> runAsService(const std::string& name, ServiceMain main);

}  // namespace cv::platform
