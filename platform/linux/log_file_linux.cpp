/*
 * Opens a file for appending and wraps its descriptor in an object that owns it until destruction;
 * writes go to the kernel unbuffered, and sync() asks for them to reach the disk.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/log_file.hpp"

namespace cv::platform {

namespace {

class FdLogFile final : public LogFile {
 public:
  FdLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdLogFile() override { ::close(fd_); }

  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(pathError("write", path_, errno));
      // A write may take fewer bytes than offered: if 60 of 100 go out, the loop offers the other
      // 40.
      bytes.remove_prefix(size_t(n));
    }
    return ok();
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return fail(pathError("sync", path_, errno));
    return ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<LogFile>> openLogFile(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  return std::unique_ptr<LogFile>(std::make_unique<FdLogFile>(fd, path));
}

}  // namespace cv::platform
