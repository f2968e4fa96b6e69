#pragma once
// The systemd unit that stands for a service registration.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/service_manager.hpp"

namespace cv::platform {

// "corvane.service" for the service "CorVane": unit names are lower case by custom.
std::string systemdUnitName(std::string_view serviceName);
// One ExecStart= word: quoted when needed, with `%` and `$` doubled so systemd does not
// expand them.
std::string systemdQuoteWord(std::string_view word);
// The unit text. Fails on values that would break the unit's line structure.
Result<std::string> systemdUnitText(const ServiceRegistration& registration);

}  // namespace cv::platform
