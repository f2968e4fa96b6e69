/*
 * Answers disk queries with whatever the test last set, under one mutex so that answers can change
 * while other threads ask.
 */
#include "platform/fake/fake_sysinfo.hpp"

namespace cv::platform {

void FakeSysInfo::setFreeBytes(std::optional<int64_t> bytes) {
  std::lock_guard lock(mu_);
  free_ = bytes;
}

void FakeSysInfo::setVolumes(std::vector<Volume> volumes) {
  std::lock_guard lock(mu_);
  volumes_ = std::move(volumes);
  // Setting volumes also ends an earlier scripted failure.
  volumesError_.clear();
}

void FakeSysInfo::failVolumes(std::string message) {
  std::lock_guard lock(mu_);
  // The volumes stay stored but are hidden while the message is set.
  volumesError_ = std::move(message);
}

Result<int64_t> FakeSysInfo::freeDiskBytes(const std::string& path) {
  std::lock_guard lock(mu_);
  // This is also the state before the first setFreeBytes(). The path matters just for the message.
  if (!free_) return fail("statvfs " + path + ": no free-space figure");
  return *free_;
}

Result<std::vector<Volume>> FakeSysInfo::volumes() {
  std::lock_guard lock(mu_);
  if (!volumesError_.empty()) return fail(volumesError_);
  return volumes_;
}

}  // namespace cv::platform
