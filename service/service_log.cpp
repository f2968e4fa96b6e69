#include "service/service_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/log.hpp"

namespace cv::service {

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    close();
    path_ = std::move(o.path_);
    file_ = std::exchange(o.file_, nullptr);
  }
  return *this;
}

LogFile::~LogFile() { close(); }

void LogFile::close() {
  if (!file_) return;
  log::setFile(nullptr);
  std::fclose(file_);
  file_ = nullptr;
}

LogFile setupFileLog(const platform::Paths& paths, int64_t rotateBytes) {
  std::string path;
  std::string dataDir = paths.serviceDataDir();
  if (!paths.programData().empty() && ensureDir(dataDir, 0755)) path = platform::joinPath(dataDir, "service.log");
  if (path.empty()) {
    auto exe = paths.executable();
    if (!exe || exe->empty()) return {};
    path = platform::joinPath(platform::dirName(*exe), "corva-service.log");
  }
  // Rotation only here, at start: a long run appends without limit. A failed rotation
  // keeps appending to the big file rather than losing the log.
  (void)rotateIfLarge(path, rotateBytes);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    ::close(fd);
    return {};
  }
  log::setStyle(log::Style::Service);
  log::setFile(file);
  return LogFile(path, file);
}

}  // namespace cv::service
