/*
 * Checks which addresses may be opened and how the Linux and Windows sides build their command.
 * The fake runner records each start, so the tests can inspect the arguments.
 */
#include "platform/browser.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"
#include "platform/windows/browser_commands.hpp"

namespace cv::platform {
namespace {

TEST(BrowserUrl, OnlyPlainWebAddressesAreOpened) {
  for (const char* ok : {"https://c.example/dashboard", "http://127.0.0.1:4000/", "HTTPS://c.example/a?b=1&c=2"})
    EXPECT_TRUE(checkBrowserUrl(ok)) << ok;
  // The quote, spaces and caret make the "calc" and "whoami" cases fail, not the ampersand, which
  // the accepted list contains too.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://c.example/\" & calc", "https://a b",
                          "https://c.example/\n", "ms-settings:", "https://c.example/^&whoami"})
    EXPECT_FALSE(checkBrowserUrl(bad)) << bad;
}

TEST(BrowserUrl, LinuxPassesTheUrlAsOneArgument) {
  FakeProcessRunner runner;
  runner.on({"xdg-open"});
  XdgBrowserLauncher launcher(runner);
  ASSERT_TRUE(launcher.open("https://c.example/a?x=1&y=2"));
  EXPECT_FALSE(launcher.open("file:///etc/passwd"));
  // One record for two open calls shows that the file address was refused before anything was
  // started.
  ASSERT_EQ(runner.argvs().size(), 1u);
  EXPECT_EQ(runner.argvs()[0], (std::vector<std::string>{"xdg-open", "https://c.example/a?x=1&y=2"}));
}

TEST(BrowserUrl, WindowsOpensThroughTheUrlHandlerNotCmd) {
  auto argv = windows::openUrlArgv("https://c.example/a?x=1&y=2");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", "https://c.example/a?x=1&y=2"}));
  EXPECT_FALSE(windows::openUrlArgv("https://c.example/\"&calc"));
}

}  // namespace
}  // namespace cv::platform
