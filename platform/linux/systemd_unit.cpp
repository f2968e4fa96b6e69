#include "platform/linux/systemd_unit.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace cv::platform {

std::string systemdUnitName(std::string_view serviceName) { return toLower(serviceName) + ".service"; }

std::string systemdQuoteWord(std::string_view word) {
  std::string out;
  bool quote = word.empty();
  for (char c : word) {
    switch (c) {
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; quote = true; break;
      case ' ': case '\t': case '\'': case ';': out += c; quote = true; break;
      default: out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

Result<std::string> systemdUnitText(const ServiceRegistration& r) {
  for (const auto* field : {&r.name, &r.displayName, &r.description, &r.executable})
    if (hasControlChars(*field)) return fail("service registration: control character in " + goQuote(*field));
  if (r.executable.empty() || r.executable[0] != '/')
    return fail("service registration: executable must be an absolute path: " + goQuote(r.executable));

  std::string restart;
  if (!r.recovery.restartDelays.empty()) {
    // systemd waits the same time before every restart (RestartSec). It cannot step the delay
    // per failure (RestartSteps= from systemd 254 grows it geometrically, not by a list), and it
    // has no failure counter that resets after a quiet period. So: the first delay, every time,
    // and never give up (no start rate limit), which is what the last repeated action does.
    auto first = std::chrono::duration_cast<std::chrono::milliseconds>(r.recovery.restartDelays.front());
    // on-failure counts a non-zero exit status as a failure; on-abnormal only signals,
    // time-outs and watchdog expiry.
    restart = fmt::format("Restart={}\nRestartSec={}ms\n", r.recovery.onNonZeroExit ? "on-failure" : "on-abnormal",
                          first.count());
  } else {
    restart = "Restart=no\n";
  }
  return fmt::format(
      "# {description}\n"
      "[Unit]\n"
      "Description={display}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={exec}\n"
      "{restart}"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("description", r.description), fmt::arg("display", r.displayName.empty() ? r.name : r.displayName),
      fmt::arg("exec", systemdQuoteWord(r.executable)), fmt::arg("restart", restart));
}

}  // namespace cv::platform
