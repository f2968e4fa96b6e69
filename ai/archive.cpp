#include "ai/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>

#include <filesystem>
#include <memory>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/file_system.hpp"

namespace cv::ai {
namespace fs = std::filesystem;

bool insideOrSame(const std::string& dest, const std::string& target);
Status verifyLinks(const std::string& dest, const std::string& slip);

namespace {

std::string cleaned(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

std::string archiveError(struct archive* a) { return cText(archive_error_string(a), "unknown error"); }

// A path inside `dest` must not pass through a symbolic link on its way there: an earlier
// entry could have planted one that points anywhere. Checks every existing folder between
// `dest` and `target` (the target itself excluded).
bool crossesSymlink(const std::string& dest, const std::string& target) {
  fs::path rel = fs::path(target).lexically_relative(dest);
  fs::path walk = dest;
  auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != rel.end() && it != last; ++it) {
    walk /= *it;
    if (platform::isSymbolicLink(walk.string())) return true;
  }
  return false;
}

// Removes whatever sits at `target` (file, link or empty folder) so a link can take its place.
void removeExisting(const std::string& target) {
  std::error_code ec;
  fs::remove(target, ec);
}

Status makeParents(const std::string& target) {
  return ensureDir(fs::path(target).parent_path().string(), 0755);
}

Status writeEntryData(struct archive* a, const std::string& target, mode_t perm) {
  if (platform::isSymbolicLink(target)) removeExisting(target);
  // The mode is set whatever the umask: the archive's mode is the runtime's.
  auto file = platform::createOrTruncate(target, perm);
  if (!file) return fail(file.error());
  std::string buf(64 * 1024, '\0');
  Status result = ok();
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      result = fail(fmt::format("read {}: {}", target, archiveError(a)));
      break;
    }
    result = file->writeAll(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!result) break;
  }
  if (auto closed = file->close(); !closed && result) result = closed;
  return result;
}

}  // namespace

std::string joinUnder(const std::string& dest, const std::string& name) {
  return cleaned((fs::path(dest) / fs::path(name).relative_path()).string());
}

bool insideOrSame(const std::string& dest, const std::string& target) {
  return cleaned(dest) == cleaned(target) || pathInside(dest, target);
}

// Each link, now that every entry exists, must still resolve inside `dest`: a target may
// pass through links that later entries created, which the check per entry cannot see.
Status verifyLinks(const std::string& dest, const std::string& slip) {
  std::error_code ec;
  fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(fmt::format("resolve {}: {}", dest, ec.message()));
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    fs::path to = fs::read_symlink(it->path(), ec);
    if (ec) return fail(fmt::format("read link {}: {}", it->path().string(), ec.message()));
    fs::path resolved = fs::weakly_canonical(it->path().parent_path() / to, ec);
    if (ec || !insideOrSame(root.string(), resolved.string()))
      return fail(slip + it->path().lexically_relative(dest).string());
  }
  if (ec) return fail(fmt::format("walk {}: {}", dest, ec.message()));
  return ok();
}

bool pathInside(const std::string& dest, const std::string& target) {
  std::string base = cleaned(dest);
  std::string prefix = base == "/" ? base : base + "/";
  return target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0;
}

Status extractArchive(const std::string& archivePath, const std::string& destIn, ArchiveKind kind) {
  const std::string dest = cleaned(destIn);
  const std::string slip = kind == ArchiveKind::Zip ? "zip slip: " : "tar slip: ";
  ArchivePtr a(archive_read_new());
  if (!a) return fail("archive: out of memory");
  switch (kind) {
    case ArchiveKind::Tgz:
      archive_read_support_filter_gzip(a.get());
      archive_read_support_format_tar(a.get());
      break;
    case ArchiveKind::Zst:
      archive_read_support_filter_zstd(a.get());
      archive_read_support_format_tar(a.get());
      break;
    case ArchiveKind::Zip:
      archive_read_support_format_zip(a.get());
      break;
  }
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(fmt::format("open archive {}: {}", archivePath, archiveError(a.get())));

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return verifyLinks(dest, slip);
    if (r < ARCHIVE_WARN) return fail(fmt::format("read archive: {}", archiveError(a.get())));

    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    std::string target = joinUnder(dest, name);
    if (!pathInside(dest, target) || crossesSymlink(dest, target)) return fail(slip + name);

    if (const char* hard = archive_entry_hardlink(entry)) {
      std::string source = joinUnder(dest, hard);
      if (!pathInside(dest, source) || crossesSymlink(dest, source)) return fail(slip + name);
      if (auto st = makeParents(target); !st) return st;
      removeExisting(target);
      if (auto st = platform::hardLink(source, target); !st) return st;
      continue;
    }

    mode_t perm = archive_entry_perm(entry) & 0777;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        if (auto st = ensureDir(target, 0755); !st) return st;
        break;
      }
      case AE_IFREG: {
        if (auto st = makeParents(target); !st) return st;
        if (auto st = writeEntryData(a.get(), target, perm ? perm : 0644); !st) return st;
        break;
      }
      case AE_IFLNK: {
        // A link target is resolved against the link's own folder, as the system will
        // resolve it; an absolute target or one that climbs out is refused.
        const char* to = archive_entry_symlink(entry);
        std::string linkTo = to ? to : "";
        if (linkTo.empty() || fs::path(linkTo).is_absolute()) return fail(slip + name);
        std::string resolved = cleaned((fs::path(target).parent_path() / linkTo).string());
        if (!insideOrSame(dest, resolved)) return fail(slip + name);
        if (auto st = makeParents(target); !st) return st;
        removeExisting(target);
        if (auto st = platform::symbolicLink(linkTo, target); !st) return st;
        break;
      }
      default:
        break;  // devices, fifos and the like have no place in a runtime archive
    }
  }
}

}  // namespace cv::ai
