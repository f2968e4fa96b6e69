#pragma once
// The end of one started program: waiting for it, killing its group, and reaping it exactly
// once, so a kill never reaches a pid that was reaped and reused.
#include <mutex>

#include "platform/linux/spawn_linux.hpp"

namespace cv::platform::linux_process {

class ChildExit {
 public:
  explicit ChildExit(pid_t pid) : pid_(pid), pidfd_(openPidfd(pid)) {}

  pid_t pid() const { return pid_; }
  // Waits for the end and reaps; with endGroup, what the program left in its group is
  // killed first. Fails with the context's error when it ends first.
  Result<ProcessResult> wait(const Context& ctx, bool endGroup);
  // Kills the program's group unless it was reaped.
  Status kill();
  // Kills the group and reaps now, unless that happened already.
  void killAndReap();
  // Leaves the program running; the process's reaper collects it when it ends.
  void reapLater();

 private:
  const pid_t pid_;
  Fd pidfd_;
  std::mutex waitMu_;  // one waiter at a time
  std::mutex mu_;      // guards reaped_ and result_
  bool reaped_ = false;
  ProcessResult result_;
};

}  // namespace cv::platform::linux_process
