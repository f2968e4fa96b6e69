/*
 * Exercises the log file's setup against real files in a temporary folder: rotation at start, the
 * format of a written line, and the choice of path. The LogFile that setup returns holds the
 * process log for as long as it lives, so a test puts it in braces where it needs the file closed
 * before looking at it. Lines logged after that closing brace no longer reach the file.
 */
#include "service/service_log.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/fake/temp_dir.hpp"

namespace cv::service {
namespace {

using platform::Paths;
using platform::TempDir;

class ServiceLogTest : public ::testing::Test {
 protected:
  std::string logPath() const { return dir / "pd/Corvane/service.log"; }
  Paths paths() const { return Paths::fromMap({{"ProgramData", dir / "pd"}}, dir / "bin/corvane-service"); }
  TempDir dir;
};

TEST_F(ServiceLogTest, RotatesAtExactlyTheLimitAndNotOneByteLess) {
  struct Case {
    int64_t size;
    bool rotated;
  };
  for (const auto& c : std::vector<Case>{{kLogRotateBytes, true}, {kLogRotateBytes - 1, false}}) {
    ASSERT_TRUE(ensureDir(dir / "pd/Corvane"));
    // 17 bytes, the size expected below when no rotation takes place. Both files are written anew
    // for each case, so the first case leaves nothing behind for the second.
    ASSERT_TRUE(writeFile(logPath() + ".old", "previous rotation"));
    ASSERT_TRUE(writeFile(logPath(), std::string(static_cast<size_t>(c.size), 'x')));
    { LogFile log = setupFileLog(paths()); }
    EXPECT_EQ(fileSize(logPath() + ".old").value_or(-1), c.rotated ? c.size : int64_t(17)) << c.size;
    // At 5242880 bytes the log moves to .old and setup opens a fresh file, empty because nothing
    // is logged here. At 5242879 it stays as it was.
    EXPECT_EQ(fileSize(logPath()).value_or(-1), c.rotated ? 0 : c.size) << c.size;
  }
}

TEST_F(ServiceLogTest, LinesGoToTheFileInTheServiceFormat) {
  {
    LogFile log = setupFileLog(paths());
    ASSERT_EQ(log.path(), logPath());
    CV_LOG("[service] hello {}", 42);
  }
  CV_LOG("[service] after close: back on standard error");
  auto text = readFile(logPath());
  ASSERT_TRUE(text);
  // "2026/12/15 03:14:58 service_log_test.cpp:40: [service] hello 42\n"
  ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
  std::string_view line(*text);
  // Guards the fixed positions below: the date fills 0 to 9, the time 11 to 18, and the source
  // file name starts after the space at 19.
  ASSERT_GT(line.size(), 20u);
  for (size_t i : {4, 7}) EXPECT_EQ(line[i], '/') << line;
  EXPECT_EQ(line[10], ' ');
  for (size_t i : {13, 16}) EXPECT_EQ(line[i], ':') << line;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) EXPECT_TRUE(std::isdigit(line[i])) << line;
  EXPECT_EQ(line.substr(19, 22), " service_log_test.cpp:");
  EXPECT_TRUE(line.ends_with(": [service] hello 42\n")) << line;
}

TEST_F(ServiceLogTest, FallsBackToTheExecutableFolderThenStandardError) {
  // A regular file in place of the data root makes ensureDir fail, which sends setup to the
  // executable's folder.
  ASSERT_TRUE(writeFile(dir / "blocked", "a file, so no folder can be made under it"));
  ASSERT_TRUE(ensureDir(dir / "bin"));
  {
    LogFile log = setupFileLog(Paths::fromMap({{"ProgramData", dir / "blocked"}}, dir / "bin/corvane-service"));
    EXPECT_EQ(log.path(), dir / "bin/corva-service.log");
  }
  EXPECT_TRUE(fileExists(dir / "bin/corva-service.log"));
  // With no executable path to fall back on either, setup returns an empty LogFile and leaves the
  // log where it was.
  LogFile none = setupFileLog(Paths::fromMap({{"ProgramData", dir / "blocked"}}));
  EXPECT_EQ(none.path(), "");
}

}  // namespace
}  // namespace cv::service
