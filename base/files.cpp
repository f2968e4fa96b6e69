/*
 * Wraps POSIX file calls so that a failure comes back as an error naming the operation, the path
 * and the system's reason. Plain writes and appends share one open, write and close sequence and
 * differ only in a flag; the atomic write fills a temporary file beside the target and renames it
 * once it is flushed and closed. A missing file keeps the errNotExist() identity through
 * pathError, which lets rotateIfLarge treat absence as nothing to do.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cv {

const Error& errNotExist() {
  // Created once, on first use: each sentinel() call makes a new identity, so matching depends on
  // sharing this one object.
  static const Error e = Error::sentinel("file does not exist");
  return e;
}

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static text and leave buf untouched, so the returned pointer
  // is what counts.
  return strerror_r(err, buf, sizeof buf);
}

Error pathError(std::string_view op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + errnoText(err);
  if (err == ENOENT) return Error::withCause(text, errNotExist());
  return Error(text);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which can overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

static Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    // write() may take only part of the data: 3 of 10 bytes leaves 7 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

namespace {
Status openAndWrite(const std::string& path, std::string_view data, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  auto st = writeAll(fd, data, path);
  // The descriptor is closed in either case, but a close error counts only if writing succeeded,
  // so the first failure is the one reported.
  if (::close(fd) != 0 && st) return fail(pathError("close", path, errno));
  return st;
}
}  // namespace

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  return openAndWrite(path, data, O_TRUNC, mode);
}

Status appendFile(const std::string& path, std::string_view data, mode_t mode) {
  return openAndWrite(path, data, O_APPEND, mode);
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A temporary name of its own per call: writers of the same file at once must not share one
  // temporary file, or the loser's rename could publish a mix of both.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path + ".tmp", errno));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what was asked for
  auto st = writeAll(fd, data, tmp);
  // Flushed before the rename, so that the target name does not come to point at data still held
  // only in memory.
  if (st && ::fsync(fd) != 0) st = fail(pathError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = fail(pathError("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("rename", tmp, err));
  }
  return ok();
}

Status ensureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir: empty path");
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: "/a/b" gives "/a", then the whole path when
    // find() returns npos.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST also comes back for a plain file, which is why stat() checks the full path after the
    // loop.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return fail(pathError("mkdir", partial, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
  return ok();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<bool> rotateIfLarge(const std::string& path, int64_t limit) {
  auto size = fileSize(path);
  if (!size) return size.error().is(errNotExist()) ? Result<bool>(false) : fail(size.error());
  if (*size < limit) return false;
  std::string old = path + ".old";
  ::unlink(old.c_str());
  if (::rename(path.c_str(), old.c_str()) != 0) return fail(pathError("rename", path, errno));
  return true;
}

}  // namespace cv
