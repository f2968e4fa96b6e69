#include "service/service_log.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/file_system.hpp"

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
  auto opened = platform::openAppendStream(path, 0644);
  if (!opened) return {};  // no log file: the service runs on without one
  std::FILE* file = *opened;
  log::setStyle(log::Style::Service);
  log::setFile(file);
  return LogFile(path, file);
}

}  // namespace cv::service
