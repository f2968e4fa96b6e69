/*
 * Implements the file operations on Linux system calls and turns each failure into an error that
 * names the operation and the path. Open files are File values that own one descriptor: the
 * opening functions hand a fresh descriptor to FileOpener::adopt, and the File closes it when it
 * is closed, assigned over or destroyed. The rest are free functions that work by path, with no
 * shared state beyond errno, which is read before another call can change it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "platform/file_system.hpp"

namespace cv::platform {
namespace {

// "op path: reason", with the reason (and errNotExist behind it for ENOENT) as the cause.
Error fileError(std::string_view op, const std::string& path, int err) {
  // For ENOENT on /x, "open" gives "open /x: No such file or directory", with the bare reason as
  // its cause.
  std::string reason = errnoText(err);
  Error cause = err == ENOENT ? Error::withCause(reason, errNotExist()) : Error(reason);
  return Error::withCause(std::string(op) + " " + path + ": " + reason, cause);
}

// For refusals that have no errno, such as a path that is not a regular file.
Error fileError(std::string_view op, const std::string& path, std::string_view reason) {
  return Error::withCause(std::string(op) + " " + path + ": " + std::string(reason), Error(std::string(reason)));
}

// "<folder>/<prefix>XXXXXX", the form mkstemp and mkdtemp fill in.
std::string tempPattern(const std::string& folder, std::string_view prefix) {
  // Adds the slash only where it is missing: "/t" and "/t/" with "blob-" both give
  // "/t/blob-XXXXXX". An empty folder becomes "/", the root, not the current folder.
  std::string pattern = folder;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  return pattern + std::string(prefix) + "XXXXXX";
}

}  // namespace

// Builds File values from descriptors; the one place that may.
struct FileOpener {
  static File adopt(int fd, std::string path) { return File(fd, std::move(path)); }
};

// Leaves -1 in the source, so its destructor does not close the descriptor that has moved here.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take fewer bytes than asked, so the loop drops what was written and goes on with the
// rest. A failure can therefore come after part of the data is in the file. Empty data on an open
// file succeeds without a system call.
Status File::writeAll(std::string_view data) {
  if (fd_ < 0) return fail(fileError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail(fileError("write", path_, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return ok();
}

// pread leaves the file position alone, so reads here do not disturb writeAll. The count may be
// less than `cap`, and 0 means the offset is at or past the end.
Result<size_t> File::readAt(int64_t offset, char* buf, size_t cap) {
  if (fd_ < 0) return fail(fileError("read", path_, EBADF));
  for (;;) {
    ssize_t n = ::pread(fd_, buf, cap, off_t(offset));
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return fail(fileError("read", path_, errno));
  }
}

Status File::sync() {
  // The closed case is tested first, and then errno says nothing about this call, so EBADF is
  // given instead.
  if (fd_ < 0 || ::fsync(fd_) != 0) return fail(fileError("sync", path_, fd_ < 0 ? EBADF : errno));
  return ok();
}

Result<int64_t> File::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return fail(fileError("stat", path_, fd_ < 0 ? EBADF : errno));
  return int64_t(st.st_size);
}

Status File::setMode(unsigned mode) {
  if (fd_ < 0 || ::fchmod(fd_, mode_t(mode)) != 0) return fail(fileError("chmod", path_, fd_ < 0 ? EBADF : errno));
  return ok();
}

// Marks the File closed before looking at the result, so neither a second close nor the destructor
// can close a number that may by then belong to another file.
Status File::close() {
  if (fd_ < 0) return fail(fileError("close", path_, EBADF));
  // The descriptor is gone whatever close says (Linux never leaves it open after EINTR).
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return fail(fileError("close", path_, errno));
  return ok();
}

Result<File> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fileError("open", path, errno));
  return FileOpener::adopt(fd, path);
}

Result<File> createOrTruncate(const std::string& path, unsigned mode) {
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link, so
  // the link's target is not truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return fail(fileError("open", path, errno));
  File file = FileOpener::adopt(fd, path);
  // open applies the mode only to a new file, and cuts it by the umask; fchmod makes it exact in
  // both cases. On failure `file` closes the descriptor on return.
  if (auto st = file.setMode(mode); !st) return fail(st.error());
  return file;
}

Result<File> createTempFile(const std::string& folder, std::string_view prefix) {
  const std::string pattern = tempPattern(folder, prefix);
  // mkostemp writes the chosen name over the X's, so it gets a copy and `pattern` stays intact for
  // the error.
  std::string name = pattern;
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(fileError("create temp file", pattern, errno));
  return FileOpener::adopt(fd, name);
}

Result<std::string> createTempFolder(const std::string& folder, std::string_view prefix) {
  const std::string pattern = tempPattern(folder, prefix);
  std::string name = pattern;
  if (!::mkdtemp(name.data())) return fail(fileError("create temp folder", pattern, errno));
  return name;
}

// The mode counts only when the file is created, and the umask applies. The caller owns the stream
// and must fclose it.
Result<std::FILE*> openAppendStream(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return fail(fileError("open", path, errno));
  std::FILE* stream = ::fdopen(fd, "a");
  if (!stream) {
    // close may change errno, so the reason is kept first. fdopen did not take over the
    // descriptor, so it is closed here.
    int err = errno;
    ::close(fd);
    return fail(fileError("open", path, err));
  }
  return stream;
}

// True means moved, false that the name was taken and nothing changed; other failures are errors
// that name `to`, even when `from` is what is missing.
Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  // EINVAL and ENOSYS mean that the file system or kernel lacks the flag; anything else is a real
  // failure.
  if (err != EINVAL && err != ENOSYS) return fail(fileError("rename", to, err));
  // File systems without RENAME_NOREPLACE: a hard link fails just as atomically when the
  // name is taken.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  err = errno;
  if (err == EEXIST) return false;
  return fail(fileError("rename", to, err));
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(fileError("rename", to, errno));
  return ok();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(fileError("remove", path, errno));
  return ok();
}

Status hardLink(const std::string& existing, const std::string& newPath) {
  if (::link(existing.c_str(), newPath.c_str()) != 0) return fail(fileError("link", newPath, errno));
  return ok();
}

Status symbolicLink(const std::string& target, const std::string& linkPath) {
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) return fail(fileError("symlink", linkPath, errno));
  return ok();
}

bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// access tests with the real user id, and also says yes for a folder that may be searched.
bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

Status setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode_t(mode)) != 0) return fail(fileError("chmod", path, errno));
  return ok();
}

// Flushes the folder's own entries, which fsync on a file does not promise to do; needed for a new
// or renamed name to survive a crash.
Status syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fileError("sync", folder, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fileError("sync", folder, err));
  return ok();
}

Result<std::vector<std::string>> listFolder(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(fileError("list", folder, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call, since the work in the loop may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(fileError("list", folder, err));
  return names;
}

// stat follows links, so a link to a regular file gives the size of its target.
Result<int64_t> regularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(fileError("stat", path, "not a regular file"));
  return int64_t(st.st_size);
}

}  // namespace cv::platform
