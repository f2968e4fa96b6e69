#pragma once
// Collects the process log while a test runs.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace cv::testing {

class CapturedLog {
 public:
  CapturedLog() {
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { log::setSink({}); }

  // Lines that contain `text`.
  size_t count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace cv::testing
