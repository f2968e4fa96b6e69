#pragma once
// An append-only log file whose flush to disk is a separate call, so that a writer can
// flush in the background and never wait for a slow disk.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::platform {

class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status sync() = 0;
};

// Opens (creating with `mode`) for appending.
Result<std::unique_ptr<LogFile>> openLogFile(const std::string& path, unsigned mode = 0644);

}  // namespace cv::platform
