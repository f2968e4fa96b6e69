#pragma once
// A service manager for tests: a table of registered services and their states, every call
// recorded as one line, and a scripted failure per operation.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/service_manager.hpp"

namespace cv::platform {

class FakeServiceManager final : public ServiceManager {
 public:
  struct Service {
    ServiceRegistration registration;
    ServiceState state = ServiceState::Stopped;
  };

  // A registered service, as if installed earlier.
  void add(ServiceRegistration registration, ServiceState state);
  // The operation ("connect", "open", "state", "start", "stop", "create", "remove",
  // "configureRecovery", "addEventSource", "removeEventSource") fails with `error`.
  void failOn(const std::string& operation, std::string error);

  // "open CorVane", "create CorVane", ...
  std::vector<std::string> calls() const;
  std::optional<Service> service(const std::string& name) const;

  Status connect() override;
  Status open(const std::string& name) override;
  Result<ServiceState> state(const std::string& name) override;
  Status start(const std::string& name) override;
  Status stop(const std::string& name) override;
  Status create(const ServiceRegistration& registration) override;
  Status remove(const std::string& name) override;
  Status configureRecovery(const ServiceRegistration& registration) override;
  Status addEventSource(const std::string& name) override;
  Status removeEventSource(const std::string& name) override;
  // The Windows command, as the service control manager's side would give it.
  std::string manualStartCommand(const std::string& name) const override { return "sc start " + name; }

 private:
  Status call(const std::string& operation, const std::string& name);
  mutable std::mutex mu_;  // guards services_, failures_ and calls_
  std::map<std::string, Service> services_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
};

}  // namespace cv::platform
