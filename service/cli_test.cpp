#include "service/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace cv::service {
namespace {

constexpr const char* kUsage =
    "Usage: corva-service <install|uninstall|run>\n"
    "\n"
    "  install    Install and start the Windows service (requires admin, run once)\n"
    "  uninstall  Stop and remove the Windows service\n"
    "  run        Run the mesh server directly (foreground, for debugging)\n";

// What one call produced; `ran` lists the actions called, in order, each name followed by a space.
struct Outcome {
  int status;
  std::string out, err, ran;
};

// The results the actions hand back. By default the process was not started as a service and both
// install and uninstall succeed, so a test names only what differs.
struct Script {
  Result<bool> asService = false;
  Status install = ok();
  Status uninstall = ok();
};

Outcome run(std::vector<std::string> args, Script script = {}) {
  std::string ran;
  // The lambdas hold references to `ran` and `script`, which is fine because runCommandLine is
  // called before this function returns.
  CommandActions actions{
      .startedAsService = [&] { return script.asService; },
      .runAsService = [&] { ran += "service "; return 0; },
      .install = [&] { ran += "install "; return script.install; },
      .uninstall = [&] { ran += "uninstall "; return script.uninstall; },
      .runForeground = [&] { ran += "run "; return 7; },
  };
  std::ostringstream out, err;
  int status = runCommandLine(args, actions, out, err);
  return {status, out.str(), err.str(), ran};
}

TEST(CommandLine, UsageUnknownAndRun) {
  auto none = run({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, kUsage);
  EXPECT_EQ(none.out, "");
  // An empty record proves that printing the usage called no action.
  EXPECT_EQ(none.ran, "");

  auto unknown = run({"Install"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "unknown command: Install\n");
  EXPECT_EQ(unknown.ran, "");

  auto fg = run({"run", "extra"});
  EXPECT_EQ(fg.status, 7);  // whatever the foreground mode ends with
  EXPECT_EQ(fg.ran, "run ");
}

TEST(CommandLine, HelpPrintsTheUsageAndSucceeds) {
  for (const char* flag : {"--help", "-h"}) {
    auto help = run({flag});
    EXPECT_EQ(help.status, 0) << flag;
    EXPECT_EQ(help.out, kUsage) << flag;
    EXPECT_EQ(help.err, "") << flag;
    EXPECT_EQ(help.ran, "") << flag;
  }
  // Near misses of the two flags are treated as unknown commands, not as requests for help.
  for (const char* other : {"help", "--HELP", "-help"}) EXPECT_EQ(run({other}).err, std::string("unknown command: ") + other + "\n");
}

TEST(CommandLine, InstallAndUninstallTexts) {
  auto installed = run({"install"});
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out,
            "[ok] CorVane service installed and started.\n"
            "     It will start automatically with Windows.\n"
            "     You can now run corva.exe without administrator privileges.\n");
  EXPECT_EQ(installed.err, "");

  // The error's own text follows the "install failed: " prefix, and the success text must not
  // appear on out.
  auto failed = run({"install"}, {.install = fail("create service: Access is denied.")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "install failed: create service: Access is denied.\n");

  auto removed = run({"uninstall"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "[ok] CorVane service uninstalled.\n");

  auto missing = run({"uninstall"}, {.uninstall = fail("service not found: The specified service does not exist "
                                                       "as an installed service.")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "uninstall failed: service not found: The specified service does not exist as an installed service.\n");
}

TEST(CommandLine, StartedAsServiceIgnoresArgumentsAndAFailedQueryStops) {
  // "install" is given on purpose: the record must show the service action and no install.
  auto service = run({"install"}, {.asService = true});
  EXPECT_EQ(service.status, 0);
  EXPECT_EQ(service.ran, "service ");

  // When the start mode cannot be determined, the install argument must not be acted on either.
  auto broken = run({"install"}, {.asService = fail("The handle is invalid.")});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "error: The handle is invalid.\n");
  EXPECT_EQ(broken.ran, "");
}

}  // namespace
}  // namespace cv::service
