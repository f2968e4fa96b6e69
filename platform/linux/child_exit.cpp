#include "platform/linux/child_exit.hpp"

#include <csignal>

#include "platform/linux/reaper_linux.hpp"

namespace cv::platform::linux_process {

Result<ProcessResult> ChildExit::wait(const Context& ctx, bool endGroup) {
  std::lock_guard waitLock(waitMu_);
  {
    std::lock_guard lock(mu_);
    if (reaped_) return result_;
  }
  if (auto ended = waitForExit(ctx, pid_, pidfd_); !ended) return fail(ended.error());
  std::lock_guard lock(mu_);
  // Until it is reaped the program's pid and group stay reserved, so this reaches only
  // what it left behind.
  if (endGroup) ::kill(-pid_, SIGKILL);
  result_ = reap(pid_);
  reaped_ = true;
  return result_;
}

Status ChildExit::kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) killGroup(pid_);
  return ok();
}

void ChildExit::killAndReap() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  killGroup(pid_);
  result_ = reap(pid_);
  reaped_ = true;
}

void ChildExit::reapLater() {
  std::lock_guard lock(mu_);
  if (!reaped_) reapWhenEnded(pid_);
}

}  // namespace cv::platform::linux_process
