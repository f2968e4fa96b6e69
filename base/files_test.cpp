/*
 * Runs the file helpers against the real file system, each test in a fresh folder under /tmp that
 * is deleted afterwards. Contents, permission bits and the number of directory entries are read
 * back from disk, so the tests cover what is left behind as well as the returned status.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace cv {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() fills in the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/cv-files-XXXXXX";
    // A fatal failure here skips the test body, which would otherwise build its paths from an
    // empty dir, in the root folder.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  std::string path = dir + "/joined.json";
  ASSERT_TRUE(writeFile(path, "old", 0644));
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(*readFile(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The old file had 0644; the result has 0600 because the temporary file itself takes its place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

// Writers of one file at once: the file always holds one writer's whole text.
TEST_F(FilesTest, ConcurrentAtomicWritersNeverMixTheirTexts) {
  std::string path = dir + "/state.json";
  // Lengths and letters both differ, so a mixed or cut text equals neither.
  std::string longText(200000, 'L'), shortText(1000, 's');
  for (int round = 0; round < 20; ++round) {
    std::thread a([&] { EXPECT_TRUE(writeFileAtomic(path, longText, 0600)); });
    std::thread b([&] { EXPECT_TRUE(writeFileAtomic(path, shortText, 0600)); });
    a.join();
    b.join();
    auto got = readFile(path);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == longText || *got == shortText) << "round " << round << ": " << got->size() << " bytes";
  }
  // Only state.json remains: 40 writes left no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(FilesTest, MissingIsToldApartFromUnreadable) {
  auto missing = readFile(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNotExist()));
  // open() accepts a folder for reading; read() then fails with EISDIR, not ENOENT.
  auto isDir = readFile(dir);  // exists but cannot be read as a file
  ASSERT_FALSE(isDir);
  EXPECT_FALSE(isDir.error().is(errNotExist()));
}

TEST_F(FilesTest, EnsureDirCreatesParentsWithMode) {
  std::string nested = dir + "/a/b/c";
  ASSERT_TRUE(ensureDir(nested, 0700));
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0700u);
  ASSERT_TRUE(writeFile(dir + "/file", "x"));
  EXPECT_FALSE(ensureDir(dir + "/file"));
}

TEST_F(FilesTest, AppendKeepsWhatWasThereAndCreatesWithMode) {
  std::string path = dir + "/audit.log";
  ASSERT_TRUE(appendFile(path, "one\n", 0640));
  ASSERT_TRUE(appendFile(path, "two\n", 0600));
  EXPECT_EQ(*readFile(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The second call's 0600 has no effect, because the mode applies only when open() creates the
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~0022u);
  EXPECT_FALSE(appendFile(dir + "/missing/audit.log", "x"));
}

TEST_F(FilesTest, RotatesAtTheLimitAndNotBelow) {
  std::string log = dir + "/service.log";
  ASSERT_TRUE(writeFile(log + ".old", "previous"));
  ASSERT_TRUE(writeFile(log, std::string(99, 'x')));
  EXPECT_FALSE(*rotateIfLarge(log, 100));
  EXPECT_EQ(*readFile(log + ".old"), "previous");
  // writeFile truncates, so the file now has 100 bytes and not 199.
  ASSERT_TRUE(writeFile(log, std::string(100, 'y')));
  EXPECT_TRUE(*rotateIfLarge(log, 100));
  EXPECT_FALSE(fileExists(log));
  EXPECT_EQ(*readFile(log + ".old"), std::string(100, 'y'));
  EXPECT_FALSE(*rotateIfLarge(dir + "/absent.log", 100));
}

}  // namespace
}  // namespace cv
