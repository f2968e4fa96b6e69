#pragma once
// The pieces every Linux process handle shares: descriptors that close themselves,
// posix_spawn of an argument list in a process group of its own, exit checks, reaping and
// group kills.
#include <sys/types.h>

#include "platform/process.hpp"

namespace cv::platform::linux_process {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A write to a program that stopped reading is an error value (EPIPE), not a signal that
// ends this process. Called by every runner; takes effect once.
void ignoreSigpipeOnce();

// Starts spec.argv with the given descriptors as its standard input, output and error,
// in a new process group, with no other descriptor of ours.
Result<pid_t> spawn(const ProcessSpec& spec, int stdinFd, int outFd, int errFd);

// How often an exit is checked for where the kernel gives no pidfd.
constexpr int kExitPollMs = 20;

Fd openPidfd(pid_t pid);
// True once the program has ended; it stays unreaped so its pid and group stay ours.
bool hasExited(pid_t pid);
// Collects the ended program (waiting for it to end first).
ProcessResult reap(pid_t pid);
void killGroup(pid_t pid);

// An eventfd that a cancel hook writes to wake a poll; wake() and drain() never block.
Result<Fd> makeWakeFd();
void wake(int fd);
void drain(int fd);

// Waits on `pidfd` (or by polling where the kernel has none) until `pid` has ended; fails
// with the context's error when `ctx` ends first.
Status waitForExit(const Context& ctx, pid_t pid, const Fd& pidfd);

}  // namespace cv::platform::linux_process
