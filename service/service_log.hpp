#pragma once
// The service's log file: service.log in the data folder, or corva-service.log beside the
// executable when the data folder cannot be made; rotated once, at start.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "platform/paths.hpp"

namespace cv::service {

inline constexpr int64_t kLogRotateBytes = 5242880;

// While it lives, the process log goes to the file; destroying it returns the log to
// standard error and closes the file.
class LogFile {
 public:
  LogFile() = default;
  LogFile(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  LogFile(LogFile&& o) noexcept : path_(std::move(o.path_)), file_(std::exchange(o.file_, nullptr)) {}
  LogFile& operator=(LogFile&& o) noexcept;
  ~LogFile();
  // Empty when the log stayed on standard error.
  const std::string& path() const { return path_; }

 private:
  void close();
  std::string path_;
  std::FILE* file_ = nullptr;
};

LogFile setupFileLog(const platform::Paths& paths, int64_t rotateBytes = kLogRotateBytes);

}  // namespace cv::service
