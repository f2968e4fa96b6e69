/*
 * Checks the service registration data on any platform: argument escaping, the recovery arguments,
 * the creation parameters and the event source. One sample registration feeds the recovery and
 * creation tests, and its path contains a space so that quoting shows up in the result.
 */
#include "platform/windows/service_commands.hpp"

#include <gtest/gtest.h>

namespace cv::platform::windows {
namespace {

TEST(WindowsServiceCommands, EscapeArgFollowsTheStandardRule) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {R"(C:\Corvane\corvane-service.exe)", R"(C:\Corvane\corvane-service.exe)"},
           {R"(C:\Program Files\Corvane\corvane-service.exe)", R"("C:\Program Files\Corvane\corvane-service.exe")"},
           {R"(C:\my dir\)", R"("C:\my dir\\")"},
           {R"(a"b)", R"(a\"b)"},
           {R"(a\"b c)", R"("a\\\"b c")"},
           {"", R"("")"},
       })
    EXPECT_EQ(escapeArg(c.in), c.out) << c.in;
}

ServiceRegistration corvane() {
  return {.name = "CorVane",
          .executable = R"(C:\Users\a b\AppData\Local\Corvane\corvane-service.exe)",
          .recovery = {.resetAfter = std::chrono::seconds(86400),
                       .restartDelays = {std::chrono::milliseconds(30000), std::chrono::milliseconds(60000),
                                         std::chrono::milliseconds(300000)},
                       .onNonZeroExit = true}};
}

TEST(WindowsServiceCommands, RecoveryArgumentLists) {
  // The reset period is passed in seconds and the delays in milliseconds, with no conversion
  // between them.
  EXPECT_EQ(scFailureArgs(corvane()), (std::vector<std::string>{"failure", "CorVane", "reset=", "86400", "actions=",
                                                                "restart/30000/restart/60000/restart/300000"}));
  EXPECT_EQ(scFailureFlagArgs(corvane()), (std::vector<std::string>{"failureflag", "CorVane", "1"}));
}

TEST(WindowsServiceCommands, CreateParametersAndEventSource) {
  auto p = serviceCreateParams(corvane());
  EXPECT_EQ(p.binaryPath, R"("C:\Users\a b\AppData\Local\Corvane\corvane-service.exe")");
  EXPECT_EQ(p.serviceType, 0x10u);
  EXPECT_EQ(p.startType, 2u);
  EXPECT_EQ(p.errorControl, 0u);
  auto e = eventSourceEntry("CorVane");
  EXPECT_EQ(e.key, R"(SYSTEM\CurrentControlSet\Services\EventLog\Application\CorVane)");
  EXPECT_EQ(e.messageFile, R"(%SystemRoot%\System32\EventCreate.exe)");
  // Error 1, warning 2 and information 4 are separate bits and combine to 7.
  EXPECT_EQ(e.typesSupported, 7u);
}

}  // namespace
}  // namespace cv::platform::windows
