#pragma once
// The Windows side of service registration as data and argument lists, so that their exact
// form is tested on every platform. A Windows build feeds them to the service control
// manager; the Linux build has no such calls and uses the systemd manager instead.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.hpp"

namespace cv::platform::windows {

// The standard argument-escaping rule (quotes only when needed, backslashes doubled before
// a quote), as CreateService's binary path needs it.
std::string escapeArg(std::string_view arg);

// CreateService parameters that the registration does not carry.
struct ServiceCreateParams {
  std::string binaryPath;  // escapeArg(executable), no arguments
  uint32_t serviceType;    // SERVICE_WIN32_OWN_PROCESS
  uint32_t startType;      // SERVICE_AUTO_START
  uint32_t errorControl;   // SERVICE_ERROR_IGNORE
  // Empty account and password: LocalSystem. No dependencies, no load-order group.
};
ServiceCreateParams serviceCreateParams(const ServiceRegistration& registration);

// `sc.exe` arguments of the recovery settings: "failure <name> reset= <s> actions=
// restart/<ms>/..." and "failureflag <name> 1".
std::vector<std::string> scFailureArgs(const ServiceRegistration& registration);
std::vector<std::string> scFailureFlagArgs(const ServiceRegistration& registration);

// The registry entry of an event-log source in the Application log.
struct EventSourceEntry {
  std::string key;             // under HKEY_LOCAL_MACHINE
  std::string messageFile;     // value "EventMessageFile", REG_EXPAND_SZ
  uint32_t typesSupported;     // value "TypesSupported", REG_DWORD
};
EventSourceEntry eventSourceEntry(std::string_view serviceName);

}  // namespace cv::platform::windows
