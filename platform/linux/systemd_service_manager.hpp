#pragma once
// ServiceManager on systemd: `install` writes a unit file, everything else is `systemctl`
// by argument list.
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

namespace cv::platform {

class SystemdServiceManager final : public ServiceManager {
 public:
  struct Options {
    std::string unitDir = "/etc/systemd/system";
    std::string systemctl = "systemctl";
    // Present only when systemd runs the machine (what sd_booted checks).
    std::string bootedMarker = "/run/systemd/system";
    bool requireRoot = true;
    Duration commandTimeout = std::chrono::seconds(60);
  };
  SystemdServiceManager(ProcessRunner& runner, Options options);
  explicit SystemdServiceManager(ProcessRunner& runner) : SystemdServiceManager(runner, Options{}) {}

  Status connect() override;
  Status open(const std::string& name) override;
  Result<ServiceState> state(const std::string& name) override;
  Status start(const std::string& name) override;
  Status stop(const std::string& name) override;
  Status create(const ServiceRegistration& registration) override;
  Status remove(const std::string& name) override;
  // The restart settings are part of the unit that create() writes: nothing more to do.
  Status configureRecovery(const ServiceRegistration& registration) override;
  // The journal needs no registered source: nothing to do.
  Status addEventSource(const std::string& name) override;
  Status removeEventSource(const std::string& name) override;
  std::string manualStartCommand(const std::string& name) const override;

  std::string unitPath(const std::string& name) const;

 private:
  Result<std::string> systemctl(std::vector<std::string> args);
  Result<std::string> property(const std::string& name, const std::string& key);

  ProcessRunner& runner_;
  Options options_;
};

}  // namespace cv::platform
