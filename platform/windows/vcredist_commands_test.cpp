/*
 * Checks the runtime installer's address, arguments and exit codes as data; nothing is downloaded
 * or started.
 */
#include "platform/windows/vcredist_commands.hpp"

#include <gtest/gtest.h>

namespace cv::platform::windows {
namespace {

TEST(VcRedistCommands, InstallerRunsQuietlyFromTheConfiguredHost) {
  EXPECT_EQ(vcRedistUrl(), "https://aka.ms/vs/17/release/vc_redist.x64.exe");
  // The host goes into the address unchanged, so it may carry a port.
  EXPECT_EQ(vcRedistUrl("127.0.0.1:8443"), "https://127.0.0.1:8443/vs/17/release/vc_redist.x64.exe");
  EXPECT_EQ(vcRedistInstallArgv("C:\\ProgramData\\Corvane\\webui\\vc_redist.x64.exe"),
            (std::vector<std::string>{"C:\\ProgramData\\Corvane\\webui\\vc_redist.x64.exe", "/install", "/quiet",
                                      "/norestart"}));
}

TEST(VcRedistCommands, ExitCodesThatMeanInstalled) {
  // Each row ties a code to both its verdict and its log line, so the two functions are checked
  // against each other. 5 and 1602 stand in for the codes outside the accepted three.
  struct Case {
    int code;
    bool installed;
    const char* line;
  } cases[] = {
      {0, true, "[webui] Visual C++ x64 runtime installed (exit 0)"},
      {1638, true, "[webui] Visual C++ x64 runtime installed (exit 1638)"},
      {3010, true, "[webui] Visual C++ x64 runtime installed (exit 3010)"},
      {5, false, "[webui] vcredist: installer exit 5 (torch may still fail to load)"},
      {1602, false, "[webui] vcredist: installer exit 1602 (torch may still fail to load)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vcRedistInstalled(c.code), c.installed) << c.code;
    // The line contains the code itself, so a mismatch already shows which row failed.
    EXPECT_EQ(vcRedistExitLine(c.code), c.line);
  }
}

}  // namespace
}  // namespace cv::platform::windows
