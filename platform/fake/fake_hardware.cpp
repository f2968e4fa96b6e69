/*
 * Returns the disk figure the test set, whatever the path, and logs that path under the lock.
 */
#include "platform/fake/fake_hardware.hpp"

namespace cv::platform {

int64_t FakeHardware::freeDiskBytes(const std::string& path) {
  std::lock_guard lock(mu_);
  diskPaths_.push_back(path);
  return freeDisk;
}

std::vector<std::string> FakeHardware::diskPaths() {
  std::lock_guard lock(mu_);
  return diskPaths_;
}

}  // namespace cv::platform
