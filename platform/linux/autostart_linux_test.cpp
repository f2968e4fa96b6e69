/*
 * Exercises the desktop entry in a temporary configuration folder, so the user's own autostart
 * entries are not touched.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/temp_dir.hpp"

namespace cv::platform {
namespace {

TEST(XdgAutoStart, WritesAndRemovesTheEntry) {
  testing::TempDir dir;
  XdgAutoStart autoStart(dir.path(), "/opt/corvane/corvane");
  // The autostart folder is not there yet, so enable has to create it before it writes.
  ASSERT_TRUE(autoStart.enable());
  auto text = readFile(dir / "autostart/corvane.desktop");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/corvane/corvane\"\n"), std::string::npos);
  ASSERT_TRUE(autoStart.disable());
  EXPECT_FALSE(fileExists(dir / "autostart/corvane.desktop"));
  EXPECT_TRUE(autoStart.disable());  // already gone is fine
}

TEST(XdgAutoStart, RefusesPathsAnExecLineCannotHold) {
  // The case with a line break would otherwise add a second Exec key.
  for (const char* bad : {"relative/corvane", "/opt/a\"b", "/opt/$HOME/x", "/opt/a\nExec=evil", ""})
    EXPECT_FALSE(autostartDesktopEntry(bad)) << bad;
}

}  // namespace
}  // namespace cv::platform
