#pragma once
// One tray per user: a lock held for the life of the process (a named mutex on Windows,
// flock on a per-user lock file on Linux). The system drops it when the process ends.
#include <memory>
#include <string>

#include "base/error.hpp"

namespace cv::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // releases the lock
};

struct InstanceLockResult {
  enum class Outcome { Acquired, HeldElsewhere, Failed } outcome = Outcome::Failed;
  std::unique_ptr<InstanceLock> lock;  // set when acquired
  std::string name;                    // the lock's name (file path)
  Error error;                         // set when failed
};

// `name` is the lock's base name ("corvane-tray"); on Linux the file is
// $XDG_RUNTIME_DIR/<name>.lock, else /tmp/<name>-<uid>.lock.
InstanceLockResult acquireInstanceLock(const std::string& name, const std::string& runtimeDir);

}  // namespace cv::platform
