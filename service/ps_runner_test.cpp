/*
 * Checks how the three PowerShell runners build their command line and report failure, using a
 * fake process runner instead of a real shell. Each test scripts one reply for commands starting
 * with powershell, calls the runners, then inspects the recorded calls or the returned status. The
 * wrapped form of an error carries a prefix and the trimmed output, while the hidden runner hands
 * back both parts untouched.
 */
#include "service/ps_runner.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"

namespace cv::service {
namespace {

using platform::FakeProcessRunner;
using Argv = std::vector<std::string>;

class PSRunnerTest : public ::testing::Test {
 protected:
  FakeProcessRunner runner;
};

TEST_F(PSRunnerTest, ScriptGoesAsOneArgumentAndTheWindowFlagFollowsTheRunner) {
  runner.on({"powershell"}, {.output = "done\n"});
  EXPECT_TRUE(runPS(runner, Context(), "Get-NetRoute -DestinationPrefix '10.0.0.0/8'"));
  auto hidden = runPSHidden(runner, Context(), "Get-Date");
  EXPECT_TRUE(hidden.status);
  EXPECT_EQ(hidden.output, "done\n");
  EXPECT_TRUE(runPSACL(runner, Context(), "Get-NetFirewallRule"));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The script stays one argv element although it contains spaces and quotes, so nothing splits it
  // on the way to powershell.
  EXPECT_EQ(calls[0].argv, (Argv{"powershell", "-NoProfile", "-Command", "Get-NetRoute -DestinationPrefix '10.0.0.0/8'"}));
  EXPECT_FALSE(calls[0].hideWindow);
  EXPECT_TRUE(calls[1].hideWindow);
  EXPECT_TRUE(calls[2].hideWindow);
}

TEST_F(PSRunnerTest, ErrorTexts) {
  // The output has white space at both ends and a carriage return, so the wrapped texts below
  // match only if both ends are trimmed.
  runner.on({"powershell"}, {.exitCode = 1, .output = "\n  New-NetNat : Access is denied.\r\n"});
  auto ps = runPS(runner, Context(), "New-NetNat");
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().message(), "powershell: exit status 1 \u2014 New-NetNat : Access is denied.");
  auto acl = runPSACL(runner, Context(), "New-NetNat");
  ASSERT_FALSE(acl);
  EXPECT_EQ(acl.error().message(), "powershell: exit status 1 \u2014 New-NetNat : Access is denied.");
  auto hidden = runPSHidden(runner, Context(), "New-NetNat");  // raw, unwrapped
  ASSERT_FALSE(hidden.status);
  EXPECT_EQ(hidden.status.error().message(), "exit status 1");
  EXPECT_EQ(hidden.output, "\n  New-NetNat : Access is denied.\r\n");
}

TEST_F(PSRunnerTest, StartFailureIsWrappedToo) {
  runner.on({"powershell"}, {.startError = Error::withCause("exec: \"powershell\": executable file not found in $PATH",
                                                            platform::errStartFailed())});
  auto ps = runPS(runner, Context(), "x");
  ASSERT_FALSE(ps);
  // With no output the separator still stands, so the message ends in a dash and a space; the
  // cause stays matchable through the wrapping.
  EXPECT_EQ(ps.error().message(), "powershell: exec: \"powershell\": executable file not found in $PATH \u2014 ");
  EXPECT_TRUE(ps.error().is(platform::errStartFailed()));
}

}  // namespace
}  // namespace cv::service
