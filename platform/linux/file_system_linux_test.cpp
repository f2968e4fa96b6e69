/*
 * Exercises the file functions on real files in a temporary folder made anew for each test. The
 * tests cover the life of a File, modes under different umasks, links, temporary names, renames
 * and appending. A table then runs failing calls through one shared check of the error text and
 * its cause. Checks on sizes and contents use value_or with a value that cannot pass for the right
 * answer.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "platform/file_system.hpp"
#include "testing/temp_dir.hpp"

namespace cv::platform {
namespace {

// Uses lstat, so a link would report its own mode, and keeps only the permission bits with setuid,
// setgid and sticky.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // The umask belongs to the whole process, so the old one must come back before another test
  // creates files.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileSystem, FileWritesReadsAtOffsetsAndReportsSize) {
  testing::TempDir dir;
  auto file = createOrTruncate(dir / "data", 0600);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->writeAll("hello, "));
  ASSERT_TRUE(file->writeAll(std::string(100000, 'x')));
  ASSERT_TRUE(file->sync());
  // 7 bytes of "hello, " and 100000 more. The large write also goes through writeAll's loop if the
  // system takes it in parts.
  EXPECT_EQ(file->size().value_or(-1), 100007);
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->isOpen());
  // The first close set the descriptor to -1, so this one fails on File's own check and never
  // reaches the system.
  auto again = file->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "close " + dir / "data" + ": Bad file descriptor");

  auto in = openForReading(dir / "data");
  ASSERT_TRUE(in) << in.error().message();
  char buf[8] = {};
  // Reads 7 bytes into a buffer of 8, just the first of the two writes.
  EXPECT_EQ(in->readAt(0, buf, 7).value_or(0), 7u);
  EXPECT_EQ(std::string(buf, 7), "hello, ");
  // The file ends at 100007, so from 100005 only 2 of the 8 bytes asked for are there.
  EXPECT_EQ(in->readAt(100005, buf, sizeof buf).value_or(0), 2u) << "a read past the end stops at the end";
  // Falls back to 1, so an error could not pass as the 0 that marks the end.
  EXPECT_EQ(in->readAt(100007, buf, sizeof buf).value_or(1), 0u);
  // Here the descriptor is open, and the EBADF comes from the system because it was opened
  // read-only.
  auto write = in->writeAll("no");
  ASSERT_FALSE(write) << "the file was opened for reading";
  EXPECT_EQ(write.error().message(), "write " + dir / "data" + ": Bad file descriptor");
}

TEST(FileSystem, CreateOrTruncateSetsTheModeWhateverTheUmaskAndEmptiesTheFile) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "bin", "old contents", 0600));
  // Under this mask a plain open would give a new file 0700, and would leave this existing one at
  // 0600. Only the explicit fchmod yields 0755. The old contents are written before the mask is
  // set.
  ScopedUmask mask(077);
  auto file = createOrTruncate(dir / "bin", 0755);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->close());
  EXPECT_EQ(modeOf(dir / "bin"), 0755u);
  EXPECT_EQ(regularFileSize(dir / "bin").value_or(-1), 0);
}

TEST(FileSystem, CreateOrTruncateRefusesALinkInsteadOfWritingThroughIt) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "victim", "keep me", 0600));
  ASSERT_TRUE(symbolicLink(dir / "victim", dir / "link"));
  EXPECT_TRUE(isSymbolicLink(dir / "link"));
  EXPECT_FALSE(isSymbolicLink(dir / "victim"));
  // A path that does not exist is answered with false, not with an error.
  EXPECT_FALSE(isSymbolicLink(dir / "nothing"));

  auto file = createOrTruncate(dir / "link", 0644);
  ASSERT_FALSE(file);
  // This is the text of ELOOP, which O_NOFOLLOW gives for a link. The check below shows that the
  // target was not emptied either.
  EXPECT_EQ(file.error().message(), "open " + dir / "link" + ": Too many levels of symbolic links");
  EXPECT_EQ(readFile(dir / "victim").value_or(""), "keep me");
}

TEST(FileSystem, TempFilesAreNewOwnerOnlyFilesInTheFolder) {
  testing::TempDir dir;
  // With no umask to cut bits away, the 0600 and 0700 below must come from the calls themselves.
  ScopedUmask mask(0);
  auto a = createTempFile(dir.path(), "blob-");
  // The trailing slash must not be doubled; the length check below would notice one more
  // character.
  auto b = createTempFile(dir.path() + "/", "blob-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  for (const auto* f : {&*a, &*b}) {
    EXPECT_EQ(f->path().rfind(dir / "blob-", 0), 0u) << f->path();
    // The prefix is followed by exactly the six characters that replaced the X's.
    EXPECT_EQ(f->path().size(), (dir / "blob-").size() + 6) << f->path();
    EXPECT_EQ(modeOf(f->path()), 0600u);
  }
  auto folder = createTempFolder(dir.path(), ".staging-");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(modeOf(*folder), 0700u);
  auto names = listFolder(dir.path());
  ASSERT_TRUE(names);
  // A folder is listed in no set order, so both sides are sorted before comparing. The exact match
  // also shows that "." and ".." are left out.
  std::sort(names->begin(), names->end());
  std::vector<std::string> want = {a->path().substr(dir.path().size() + 1), b->path().substr(dir.path().size() + 1),
                                   folder->substr(dir.path().size() + 1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*names, want);

  auto missing = createTempFile(dir / "none", "x-");
  ASSERT_FALSE(missing);
  // The message shows the pattern with its X's, not a half-made name.
  EXPECT_EQ(missing.error().message(), "create temp file " + dir / "none/x-XXXXXX" + ": No such file or directory");
}

TEST(FileSystem, RenameNoReplaceMovesOnlyOntoAFreeName) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "a", "first", 0600));
  ASSERT_TRUE(writeFile(dir / "b", "second", 0600));
  auto taken = renameNoReplace(dir / "a", dir / "b");
  // A taken name is a successful call whose value is false, so the Result and the value are
  // checked apart.
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(*taken);
  EXPECT_EQ(readFile(dir / "a").value_or(""), "first") << "the source stays when the name is taken";
  EXPECT_EQ(readFile(dir / "b").value_or(""), "second") << "a taken name is never replaced";

  auto moved = renameNoReplace(dir / "a", dir / "c");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(fileExists(dir / "a"));
  EXPECT_EQ(readFile(dir / "c").value_or(""), "first");

  // The name "b" is still taken here; renameReplacing puts "first" over "second" where
  // renameNoReplace declined.
  ASSERT_TRUE(renameReplacing(dir / "c", dir / "b"));
  EXPECT_EQ(readFile(dir / "b").value_or(""), "first");
  ASSERT_TRUE(syncFolder(dir.path()));
}

TEST(FileSystem, AppendStreamKeepsWhatTheFileHeld) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "log", "line 1\n", 0644));
  auto stream = openAppendStream(dir / "log", 0644);
  ASSERT_TRUE(stream) << stream.error().message();
  std::fputs("line 2\n", *stream);
  // Closing flushes the buffered line, so it has to happen before the file is read back.
  std::fclose(*stream);
  EXPECT_EQ(readFile(dir / "log").value_or(""), "line 1\nline 2\n");
}

TEST(FileSystem, HardLinkGivesASecondNameAndSetFileModeChangesIt) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "a", "x", 0600));
  ASSERT_TRUE(hardLink(dir / "a", dir / "b"));
  // Mode 0600 has no execute bit, and without one even root is told no.
  EXPECT_FALSE(isExecutable(dir / "a"));
  // Sets the mode through "b" and reads it through "a". 0740 gives the owner the execute bit that
  // isExecutable looks for.
  ASSERT_TRUE(setFileMode(dir / "b", 0740));
  EXPECT_EQ(modeOf(dir / "a"), 0740u) << "one file behind two names";
  EXPECT_TRUE(isExecutable(dir / "a"));
  auto again = hardLink(dir / "a", dir / "b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "link " + dir / "b" + ": File exists");
}

// Each failing call names its operation and path, and keeps the system's reason (with the
// not-exist identity) for callers that word the operation themselves.
struct MissingCase {
  // Also the test's name suffix, so it must be unique and made of letters, digits and underscores.
  std::string name;
  std::string op;
  // Gets a path that does not exist and the folder it would be in; the error is expected to name
  // the first.
  std::function<Status(const std::string& missing, const std::string& dir)> call;
};

class FileSystemErrors : public ::testing::TestWithParam<MissingCase> {};

TEST_P(FileSystemErrors, NameTheOperationAndPathAndKeepTheReason) {
  testing::TempDir dir;
  const std::string missing = dir / "missing";
  Status st = GetParam().call(missing, dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), GetParam().op + " " + missing + ": No such file or directory");
  EXPECT_TRUE(st.error().is(errNotExist()));
  // systemReason strips the operation and path and gives back the cause, which still counts as
  // errNotExist.
  EXPECT_EQ(systemReason(st.error()).message(), "No such file or directory");
  EXPECT_TRUE(systemReason(st.error()).is(errNotExist()));
  // Wrapping puts the new words in front and keeps the whole old message after them.
  EXPECT_EQ(st.error().wrap("x").message().rfind("x: " + GetParam().op, 0), 0u);
}

// Drops the value of any Result, so calls with different return types fit the one signature in the
// table.
Status discardValue(const auto& r) { return r ? ok() : Status(fail(r.error())); }

// In the rename cases the missing source is "none" in the same folder, while the target is the
// path passed in. The error names the target, so the shared check holds for them too.
INSTANTIATE_TEST_SUITE_P(
    Missing, FileSystemErrors,
    ::testing::Values(
        MissingCase{"Open", "open", [](auto& p, auto&) { return discardValue(openForReading(p)); }},
        MissingCase{"Remove", "remove", [](auto& p, auto&) { return removeFile(p); }},
        MissingCase{"Chmod", "chmod", [](auto& p, auto&) { return setFileMode(p, 0600); }},
        MissingCase{"Stat", "stat", [](auto& p, auto&) { return discardValue(regularFileSize(p)); }},
        MissingCase{"List", "list", [](auto& p, auto&) { return discardValue(listFolder(p)); }},
        MissingCase{"SyncFolder", "sync", [](auto& p, auto&) { return syncFolder(p); }},
        MissingCase{"RenameFromMissing", "rename", [](auto& p, auto& d) { return discardValue(renameNoReplace(d + "/none", p)); }},
        MissingCase{"RenameReplacingFromMissing", "rename", [](auto& p, auto& d) { return renameReplacing(d + "/none", p); }}),
    [](const auto& info) { return info.param.name; });

TEST(FileSystem, RegularFileSizeRefusesAFolder) {
  testing::TempDir dir;
  auto size = regularFileSize(dir.path());
  ASSERT_FALSE(size);
  // stat itself succeeds here, so the reason is the function's own text and not one from errno.
  EXPECT_EQ(size.error().message(), "stat " + dir.path() + ": not a regular file");
  EXPECT_EQ(systemReason(size.error()).message(), "not a regular file");
}

}  // namespace
}  // namespace cv::platform
