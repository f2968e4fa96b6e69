/*
 * Checks the folder lookup against fixed environments, so the machine's own variables do not
 * affect the table cases. One test also asks the running process for its executable, and the last
 * covers joining and splitting paths.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include "testing/case_name.hpp"

namespace cv::platform {
namespace {

using cv::testing::PrintTo;  // prints each table case by its name

// One environment and the folders expected from it. The name becomes part of the test's name, so
// it may hold only letters, digits and underscores.
struct PathCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string programData, localAppData, appData, temp;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class PathsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathsTest, EnvironmentFirstThenLinuxDefaults) {
  const auto& c = GetParam();
  Paths paths = Paths::fromMap(c.env);
  EXPECT_EQ(paths.programData(), c.programData);
  // serviceDataDir() has no column of its own because it follows from programData.
  EXPECT_EQ(paths.serviceDataDir(), c.programData + "/Corvane");
  EXPECT_EQ(paths.localAppData(), c.localAppData);
  EXPECT_EQ(paths.appData(), c.appData);
  EXPECT_EQ(paths.tempDir(), c.temp);
}

// The last case pairs empty values with a relative XDG path: "rel/data" is passed over and the
// default under HOME is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathsTest,
    ::testing::Values(
        PathCase{"defaults", {{"HOME", "/home/u"}}, "/var/lib", "/home/u/.local/share", "/home/u/.config", "/tmp"},
        PathCase{"windows_names_win",
                 {{"HOME", "/home/u"},
                  {"ProgramData", "/t/pd"},
                  {"LOCALAPPDATA", "/t/local"},
                  {"APPDATA", "/t/roaming"},
                  {"XDG_DATA_HOME", "/x/data"},
                  {"XDG_CONFIG_HOME", "/x/config"},
                  {"TMPDIR", "/t/tmp"}},
                 "/t/pd", "/t/local", "/t/roaming", "/t/tmp"},
        PathCase{"xdg_when_no_windows_names",
                 {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/config"}},
                 "/var/lib", "/x/data", "/x/config", "/tmp"},
        PathCase{"empty_and_relative_values_are_ignored",
                 {{"HOME", "/home/u"}, {"ProgramData", ""}, {"XDG_DATA_HOME", "rel/data"}, {"TMPDIR", ""}},
                 "/var/lib", "/home/u/.local/share", "/home/u/.config", "/tmp"}),
    [](const auto& info) { return info.param.name; });

TEST(PathsExecutable, KnownUnknownAndTheRunningProgram) {
  EXPECT_EQ(Paths::fromMap({}, "/opt/corvane/corvane-service").executable().value_or(""),
            "/opt/corvane/corvane-service");
  // An empty executable means "not known", which must give an error and not an empty path.
  EXPECT_FALSE(Paths::fromMap({}).executable());
  auto self = Paths::system().executable();
  ASSERT_TRUE(self) << self.error().message();
  // Ties the test to the name of its binary: renaming platform_tests means changing this line.
  EXPECT_EQ(self->substr(self->rfind('/') + 1), "platform_tests");
}

TEST(PathsJoin, FolderAndName) {
  EXPECT_EQ(joinPath("/var/lib", "Corvane"), "/var/lib/Corvane");
  // A folder that already ends in a separator gets no second one.
  EXPECT_EQ(joinPath("/", "x"), "/x");
  EXPECT_EQ(dirName("/opt/corvane/corvane-service"), "/opt/corvane");
  EXPECT_EQ(dirName("/x"), "/");
  EXPECT_EQ(dirName("relative"), ".");
}

}  // namespace
}  // namespace cv::platform
