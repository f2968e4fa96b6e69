/*
 * Computes what registering the service needs: the quoted binary path, the `sc.exe` recovery
 * arguments and the event-log entry. Each function depends on its arguments alone and changes
 * nothing on the system.
 */
#include "platform/windows/service_commands.hpp"

#include <fmt/format.h>

namespace cv::platform::windows {
namespace {
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceErrorIgnore = 0;
constexpr uint32_t kEventLogError = 1, kEventLogWarning = 2, kEventLogInformation = 4;
}  // namespace

std::string escapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool space = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out = space ? "\"" : "";
  size_t slashes = 0;  // backslashes just written; they are doubled before a quote
  for (char c : arg) {
    if (c == '"') {
      // The run of backslashes is already in the output, so adding as many again doubles it, and
      // one more escapes the quote. For a\"b one is written and two are added, giving a\\\"b.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      // Any other character ends the run, so the backslashes in C:\dir\file stay single.
      slashes = c == '\\' ? slashes + 1 : 0;
    }
    out += c;
  }
  if (space) {
    out.append(slashes, '\\');  // so that the closing quote stays a quote
    out += '"';
  }
  return out;
}

ServiceCreateParams serviceCreateParams(const ServiceRegistration& r) {
  // Without quotes, Windows could take a path with spaces as a shorter program name followed by
  // arguments.
  return {escapeArg(r.executable), kServiceWin32OwnProcess, kServiceAutoStart, kServiceErrorIgnore};
}

std::vector<std::string> scFailureArgs(const ServiceRegistration& r) {
  std::string actions;
  for (auto delay : r.recovery.restartDelays) {
    if (!actions.empty()) actions += '/';
    actions += fmt::format("restart/{}", delay.count());
  }
  // `sc.exe` expects the value after "reset=" and "actions=" as a separate argument, so the two
  // must not be joined. An empty delay list leaves the last argument empty.
  return {"failure", r.name, "reset=", std::to_string(r.recovery.resetAfter.count()), "actions=", actions};
}

std::vector<std::string> scFailureFlagArgs(const ServiceRegistration& r) {
  return {"failureflag", r.name, r.recovery.onNonZeroExit ? "1" : "0"};
}

EventSourceEntry eventSourceEntry(std::string_view serviceName) {
  return {fmt::format("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\{}", serviceName),
          "%SystemRoot%\\System32\\EventCreate.exe", kEventLogError | kEventLogWarning | kEventLogInformation};
}

}  // namespace cv::platform::windows
