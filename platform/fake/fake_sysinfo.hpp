#pragma once
// Scripted disk space and volumes for tests.
#include <mutex>
#include <optional>

#include "platform/sysinfo.hpp"

namespace cv::platform {

class FakeSysInfo final : public SysInfo {
 public:
  // No value: reading the free space fails.
  void setFreeBytes(std::optional<int64_t> bytes);
  void setVolumes(std::vector<Volume> volumes);
  void failVolumes(std::string message);

  Result<int64_t> freeDiskBytes(const std::string& path) override;
  Result<std::vector<Volume>> volumes() override;

 private:
  std::mutex mu_;  // guards the scripted answers below
  std::optional<int64_t> free_;
  std::vector<Volume> volumes_;
  std::string volumesError_;
};

}  // namespace cv::platform
