/*
 * Gives the download address, the silent install command and the reading of the installer's exit
 * code.
 */
#include "platform/windows/vcredist_commands.hpp"

#include <fmt/core.h>

namespace cv::platform::windows {

std::string vcRedistUrl(const std::string& host) { return "https://" + host + kVcRedistPath; }

std::vector<std::string> vcRedistInstallArgv(const std::string& installerPath) {
  return {installerPath, "/install", "/quiet", "/norestart"};
}

bool vcRedistInstalled(int exitCode) { return exitCode == 0 || exitCode == 1638 || exitCode == 3010; }

std::string vcRedistExitLine(int exitCode) {
  // The wording follows vcRedistInstalled, so the log and the verdict cannot disagree; failure is
  // only reported as text, not returned as an error.
  if (vcRedistInstalled(exitCode)) return fmt::format("[webui] Visual C++ x64 runtime installed (exit {})", exitCode);
  return fmt::format("[webui] vcredist: installer exit {} (torch may still fail to load)", exitCode);
}

}  // namespace cv::platform::windows
