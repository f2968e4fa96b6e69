#pragma once
// Disks and volumes as the hosted servers report them: the space left under a path and
// the list of real, writable-or-not file systems of the machine.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::platform {

struct Volume {
  std::string path;        // mount point (a drive root on Windows)
  int64_t freeBytes = 0;   // available to this process
  int64_t totalBytes = 0;
  std::string fsType;
  bool readOnly = false;
};

class SysInfo {
 public:
  virtual ~SysInfo() = default;
  // Bytes available to this process on the volume that holds `path`.
  virtual Result<int64_t> freeDiskBytes(const std::string& path) = 0;
  // Fixed and removable volumes of at least 1 GiB whose space can be read.
  virtual Result<std::vector<Volume>> volumes() = 0;
};

// The machine's own implementation, shared by the process.
SysInfo& systemInfo();

// Volumes below this size are left out of the list.
inline constexpr int64_t kMinVolumeBytes = int64_t(1) << 30;

}  // namespace cv::platform
