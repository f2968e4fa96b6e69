/*
 * Builds archives with libarchive's writer, unpacks them with extractArchive into a fresh
 * temporary folder, and checks the files, modes and links, or the exact error. The same
 * well-formed content runs once for each ArchiveKind, while damaged bytes and hostile entry lists
 * have tables of their own. writeArchive turns a list of Entry into a file on disk, and listing
 * shows afterwards whether anything landed beside the destination.
 */
#include "ai/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "base/files.hpp"
#include "testing/case_name.hpp"

namespace cv::ai {

// Beside ArchiveKind (not in the unnamed namespace) so that GoogleTest finds it.
void PrintTo(ArchiveKind kind, std::ostream* os) {
  *os << (kind == ArchiveKind::Tgz ? "Tgz" : kind == ArchiveKind::Zip ? "Zip" : "Zst");
}

namespace {

using cv::testing::PrintTo;  // prints each table case by its name
namespace fs = std::filesystem;

struct Entry {
  enum Type { File, Dir, Symlink, Hardlink } type = File;
  std::string name;
  std::string data;     // file contents, or the link target
  // Written for folders too, but extractArchive applies it only to regular files; folders are made
  // with 0755.
  mode_t mode = 0644;
};

// Writes a real archive with libarchive's writer, so the reader sees what a real tool makes.
void writeArchive(const std::string& path, ArchiveKind kind, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (kind == ArchiveKind::Tgz) {
      archive_write_add_filter_gzip(a);
    } else {
      archive_write_add_filter_zstd(a);
    }
  }
  // A failed ASSERT leaves only this function, not the calling test, which then goes on with a
  // missing or partial archive.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size has to be known before the header is written, because a tar header stores it
        // ahead of the data.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case Entry::Hardlink:
        // A hard link is a regular entry with a link name and no data; extractArchive looks for
        // that name before it looks at the file type.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == Entry::File && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Sorted, since directory_iterator gives no fixed order and the tests compare whole lists.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ArchiveKinds : public ::testing::TestWithParam<ArchiveKind> {};

TEST_P(ArchiveKinds, UnpacksFilesFoldersModesAndInsideLinks) {
  // Inside cv, testing:: means cv::testing; GoogleTest's own namespace needs the leading colons.
  testing::TempDir tmp;
  std::string archive = tmp.path() + "/rt.bin";
  std::string dest = tmp.path() + "/dest";
  ASSERT_TRUE(ensureDir(dest));
  // No entry names lib/ollama itself, so unpacking libfoo.so.1.2 also tests that missing parent
  // folders are made.
  std::vector<Entry> entries = {
      {Entry::Dir, "lib/", "", 0755},
      {Entry::File, "ollama", "#!/bin/sh\necho hi\n", 0755},
      {Entry::File, "lib/ollama/libfoo.so.1.2", "ELF", 0644},
  };
  if (GetParam() != ArchiveKind::Zip) {
    entries.push_back({Entry::Symlink, "lib/ollama/libfoo.so.1", "libfoo.so.1.2"});
    // Must follow "ollama": the link is made at once, from a file already unpacked.
    entries.push_back({Entry::Hardlink, "ollama-copy", "ollama"});
  }
  writeArchive(archive, GetParam(), entries);

  ASSERT_TRUE(extractArchive(archive, dest, GetParam()));
  EXPECT_EQ(*readFile(dest + "/ollama"), "#!/bin/sh\necho hi\n");
  // An exact match needs the mode to be set regardless of the umask: under umask 077 a plain
  // create would turn 0755 into 0700.
  EXPECT_EQ(fs::status(dest + "/ollama").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(*readFile(dest + "/lib/ollama/libfoo.so.1.2"), "ELF");
  if (GetParam() != ArchiveKind::Zip) {
    EXPECT_EQ(*readFile(dest + "/lib/ollama/libfoo.so.1"), "ELF");
    EXPECT_TRUE(fs::is_symlink(dest + "/lib/ollama/libfoo.so.1"));
    // Two names for one inode; an unpacked copy would leave the count at 1.
    EXPECT_EQ(fs::hard_link_count(dest + "/ollama"), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ArchiveKinds, ::testing::Values(ArchiveKind::Tgz, ArchiveKind::Zip, ArchiveKind::Zst),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Damaged archives (found by the archive fuzz target) on which libarchive reports an error
// without any text: the result is an error value, never a null string handed to the formatter.
TEST(DamagedArchives, AnErrorWithoutTextIsStillAnError) {
  // Lengths are passed along with the bytes because these contain zeros, at which a plain C string
  // would end.
  struct Case {
    ArchiveKind kind;
    std::string bytes;
    bool failsAtOpen;
  } cases[] = {
      {ArchiveKind::Tgz, std::string(
      "\x1f\x8b\x08\x00\xff\x1a\x21\x6b\x02\xff\xed\xd4\x41\x0b\x82\x30"
      "\x18\x80\xe1\x9d\xfb\x15\x46\xf7\xf6\x6d\xe8\xf6\x7b\xb6\x53\xd2"
      "\x52\x68\x05\xfd\xfc\xa6\x17\xc1\x43\xb7\x19\xe5\xfb\x80\x7c\x43"
      "\x90\x1d\xb6\xd7\xd8\x0f\x7a\x4c\x29\xdc\x82\xaa\x46\x0a\xdf\x75"
      "\xf3\x2c\xd6\x53\xc4\xd8\x65\x3d\xbf\xf7\x5e\x8c\x6a\x44\x6d\xe0"
      "\x99\x1f\xe1\x5e\xb6\x54\xfb\x74\x3a\xea\x58\xae\x40\xbe\x1c\x14"
      "\x76\x28\xf5\x51\x97\xe7\x71\xce\xe3\xf7\xfa\x97\x55\xff\x66\xfa"
      "\x80\xfe\xb7\x50\xf1\xd8\xf1\x36\x00",
          121), true},
      {ArchiveKind::Zip, std::string(
      "\x50\x4b\x03\x04\x14\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff\x8f\x5d\x00\x00\x00\x00\x00",
          30), false},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    std::string archive = tmp.file("damaged");
    ASSERT_TRUE(writeFile(archive, c.bytes));
    ASSERT_TRUE(ensureDir(tmp.file("dest")));
    auto st = extractArchive(archive, tmp.file("dest"), c.kind);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.failsAtOpen ? "open archive " + archive + ": unknown error" : "read archive: unknown error");
  }
}

// The error is the whole message, with the entry name as written in the archive; the name also
// becomes part of the test's name.
struct Hostile {
  const char* name;
  ArchiveKind kind;
  std::vector<Entry> entries;
  std::string error;
};

class HostileArchives : public ::testing::TestWithParam<Hostile> {};

// Every hostile archive fails with its slip error and leaves nothing outside the folder.
TEST_P(HostileArchives, FailWithSlipAndWriteNothingOutside) {
  const Hostile& c = GetParam();
  testing::TempDir tmp;
  // Two levels below the temporary folder, so that ../x would show up in box and a climb of two
  // levels would show up beside box; both folders are listed at the end.
  std::string dest = tmp.path() + "/box/dest";
  ASSERT_TRUE(ensureDir(dest));
  std::string archive = tmp.path() + "/evil.bin";
  writeArchive(archive, c.kind, c.entries);

  auto st = extractArchive(archive, dest, c.kind);
  ASSERT_FALSE(st) << c.name;
  EXPECT_EQ(st.error().message(), c.error) << c.name;
  // Only the folders around dest are compared: entries unpacked before the refused one may remain
  // inside it.
  EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"box", "evil.bin"})) << c.name;
  EXPECT_EQ(listing(tmp.path() + "/box"), (std::vector<std::string>{"dest"})) << c.name;
}

const auto kZip = ArchiveKind::Zip;
const auto kTgz = ArchiveKind::Tgz;
const auto kZst = ArchiveKind::Zst;

// In the last two cases deep/d1/d2/up leads to deep. Read as text, x's target
// deep/d1/d2/up/../../.. is deep, inside dest, so the check made on the entry passes. Followed on
// disk, it goes from deep up through dest and box to the temporary folder. With no further entry,
// verifyLinks finds this at the end; with x/escape, the symlink check on the entry's path stops it
// earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchives,
    ::testing::Values(
        Hostile{"zip climbs out", kZip, {{Entry::File, "../x", "pwn"}}, "zip slip: ../x"},
        Hostile{"zip nested climb", kZip, {{Entry::File, "a/../../x", "pwn"}}, "zip slip: a/../../x"},
        Hostile{"tar climbs out", kTgz, {{Entry::File, "../x", "pwn"}}, "tar slip: ../x"},
        Hostile{"tar names the folder itself", kTgz, {{Entry::Dir, "./", ""}}, "tar slip: ./"},
        Hostile{"symlink to an absolute folder", kTgz, {{Entry::Symlink, "etc", "/etc"}}, "tar slip: etc"},
        Hostile{"symlink climbing out", kZst, {{Entry::Symlink, "up", "../.."}}, "tar slip: up"},
        Hostile{"symlink from a subfolder climbing out", kTgz,
                {{Entry::Dir, "a/", "", 0755}, {Entry::Symlink, "a/up", "../../x"}}, "tar slip: a/up"},
        Hostile{"hard link to a file outside", kTgz, {{Entry::Hardlink, "h", "../x"}}, "tar slip: h"},
        // Each link alone stays inside; together the second one lands outside.
        Hostile{"link through a later link", kTgz,
                {{Entry::Dir, "deep/d1/d2/", "", 0755},
                 {Entry::Symlink, "x", "deep/d1/d2/up/../../.."},
                 {Entry::Symlink, "deep/d1/d2/up", "../.."}},
                "tar slip: x"},
        // A file written through such a link would land outside: it is refused.
        Hostile{"file written through a link", kTgz,
                {{Entry::Dir, "deep/d1/d2/", "", 0755},
                 {Entry::Symlink, "deep/d1/d2/up", "../.."},
                 {Entry::Symlink, "x", "deep/d1/d2/up/../../.."},
                 {Entry::File, "x/escape", "pwn"}},
                "tar slip: x/escape"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here: "zip climbs out" becomes
      // "zip_climbs_out". Two names must not become equal this way.
      std::string n;
      for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

}  // namespace
}  // namespace cv::ai
