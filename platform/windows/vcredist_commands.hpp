#pragma once
// The Visual C++ x64 runtime that the web chat front end's machine-learning libraries load
// on Windows: where it is fetched, how its installer runs and what its exit codes mean.
// Only a Windows build runs it; elsewhere these are tested as data.
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace cv::platform::windows {

// The library whose loading says the runtime is present.
inline constexpr const char* kVcRuntimeProbeLibrary = "vcruntime140_1.dll";
// Microsoft's permanent download link; the host is a setting.
inline constexpr const char* kVcRedistDefaultHost = "aka.ms";
inline constexpr const char* kVcRedistPath = "/vs/17/release/vc_redist.x64.exe";
inline constexpr const char* kVcRedistFileName = "vc_redist.x64.exe";
inline constexpr Duration kVcRedistLimit = std::chrono::minutes(5);

// "https://<host>/vs/17/release/vc_redist.x64.exe".
std::string vcRedistUrl(const std::string& host = kVcRedistDefaultHost);

// <installer> /install /quiet /norestart
std::vector<std::string> vcRedistInstallArgv(const std::string& installerPath);

// 0, 1638 (a newer version is present) and 3010 (restart required) mean installed.
bool vcRedistInstalled(int exitCode);

// The service log line for the installer's exit code.
std::string vcRedistExitLine(int exitCode);

}  // namespace cv::platform::windows
