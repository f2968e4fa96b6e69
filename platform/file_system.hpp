#pragma once
// Files and folders for the features that keep data on disk (blobs, runtimes, keys, logs).
// Every error names the operation and the path ("write /a/b: No space left on device") and
// keeps the system's own reason as its cause (systemReason), with errNotExist behind it when
// the path does not exist, so a caller that words the operation itself keeps that identity.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cv::platform {

// An open file; the destructor closes it (use close() to see that error).
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes all of `data` at the current position. "write <path>: ..."
  Status writeAll(std::string_view data);
  // Up to `cap` bytes from `offset`; 0 at the end. "read <path>: ..."
  Result<size_t> readAt(int64_t offset, char* buf, size_t cap);
  // Forces the written bytes to the disk. "sync <path>: ..."
  Status sync();
  // The size now. "stat <path>: ..."
  Result<int64_t> size() const;
  // Sets the mode, whatever the umask made of it at creation. "chmod <path>: ..."
  Status setMode(unsigned mode);
  // Closes the file; later calls fail. "close <path>: ..."
  Status close();

 private:
  friend struct FileOpener;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Opens an existing file for reading. "open <path>: ..."
Result<File> openForReading(const std::string& path);
// Creates the file or empties it, for writing, with `mode` whatever the umask. A symbolic
// link at `path` is refused, never followed. "open <path>: ..." or "chmod <path>: ..."
Result<File> createOrTruncate(const std::string& path, unsigned mode);
// A new file with a name of its own in `folder` ("<folder>/<prefix>XXXXXX"), created only if
// no such file existed, readable and writable by the owner alone.
// "create temp file <folder>/<prefix>XXXXXX: ..."
Result<File> createTempFile(const std::string& folder, std::string_view prefix);
// A new folder with a name of its own in `folder` ("<folder>/<prefix>XXXXXX"), for the
// owner alone; gives its path. "create temp folder <folder>/<prefix>XXXXXX: ..."
Result<std::string> createTempFolder(const std::string& folder, std::string_view prefix);
// Opens `path` for appending as a C stream, creating it with `mode`. "open <path>: ..."
Result<std::FILE*> openAppendStream(const std::string& path, unsigned mode);

// Moves `from` to `to` only when `to` does not exist, atomically (on file systems without
// such a rename, through a hard link). True when moved; false when `to` was there, and then
// `from` is left in place. "rename <to>: ..."
Result<bool> renameNoReplace(const std::string& from, const std::string& to);
// Moves `from` to `to`, replacing what is there. "rename <to>: ..."
Status renameReplacing(const std::string& from, const std::string& to);
// Removes a file (or a link, not what it points to). "remove <path>: ..."
Status removeFile(const std::string& path);
// A second name `newPath` for the file at `existing`. "link <newPath>: ..."
Status hardLink(const std::string& existing, const std::string& newPath);
// A symbolic link at `linkPath` that points to `target` as written. "symlink <linkPath>: ..."
Status symbolicLink(const std::string& target, const std::string& linkPath);
// True when `path` itself is a symbolic link (it is not followed); false when it is
// anything else or nothing.
bool isSymbolicLink(const std::string& path);
// True when this process may run the file at `path` (its mode lets it).
bool isExecutable(const std::string& path);
// "chmod <path>: ..."
Status setFileMode(const std::string& path, unsigned mode);
// Makes new, renamed and removed entries of the folder durable. "sync <folder>: ..."
Status syncFolder(const std::string& folder);
// The names in the folder other than "." and "..", in no particular order. "list <folder>: ..."
Result<std::vector<std::string>> listFolder(const std::string& folder);
// The size of the regular file at `path` (links followed). "stat <path>: ..." or, for a
// folder or another kind of file, "stat <path>: not a regular file".
Result<int64_t> regularFileSize(const std::string& path);

// The system's reason alone ("No space left on device") of an error from the functions
// above, for callers that word the operation themselves; other errors come back unchanged.
inline const Error& systemReason(const Error& err) { return err.cause() ? *err.cause() : err; }

}  // namespace cv::platform
