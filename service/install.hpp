#pragma once
// `install` and `uninstall`: registering the service with the platform's service manager.
#include <string>

#include "base/clock.hpp"
#include "platform/paths.hpp"
#include "platform/service_manager.hpp"

namespace cv::service {

inline constexpr const char* kServiceName = "CorVane";
// Between asking the service to stop and deleting it.
inline constexpr Duration kUninstallStopWait = std::chrono::seconds(2);

platform::ServiceRegistration serviceRegistration(const std::string& executable);

// An existing service is only started when it is not running; nothing else of it changes.
Status installService(platform::ServiceManager& manager, const platform::Paths& paths);
Status uninstallService(platform::ServiceManager& manager, Duration stopWait = kUninstallStopWait);

}  // namespace cv::service
