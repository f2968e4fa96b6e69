/*
 * Collects ended child programs on one background thread. reapWhenEnded() queues a pid and wakes
 * the thread. Each round the thread reaps the entries that have exited, then sleeps in poll until
 * a pidfd or the wake descriptor becomes readable.
 */
#include "platform/linux/reaper_linux.hpp"

#include <poll.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/linux/spawn_linux.hpp"

namespace cv::platform::linux_process {
namespace {

constexpr int kPollWithoutPidfdMs = 100;  // only for programs the kernel gave no pidfd for

class Reaper {
 public:
  // The lock is released before the join, because loop() needs it to see quit_.
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    if (wake_.valid()) wake(wake_.get());
    if (thread_.joinable()) thread_.join();
  }

  void add(pid_t pid) {
    std::lock_guard lock(mu_);
    if (!wake_.valid()) {
      auto made = makeWakeFd();
      if (!made) {
        // Without a wake descriptor the thread cannot be told about newcomers.
        CV_LOG("[process] cannot watch program {} for its end: {}", pid, made.error());
        return;
      }
      wake_ = std::move(*made);
    }
    pending_.push_back(Pending{pid, openPidfd(pid)});
    // A new thread blocks on mu_ until add() returns, so its first round already finds this entry.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wake(wake_.get());
  }

  size_t pending() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  struct Pending {
    pid_t pid;
    Fd pidfd;
  };

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool needsPolling = false;
      fds.clear();
      {
        std::lock_guard lock(mu_);
        if (quit_) return;
        // Only this thread removes entries, so the descriptors stay open while it polls.
        for (auto it = pending_.begin(); it != pending_.end();) {
          // Checked for each entry before every sleep, so a program that ended before it was
          // queued is collected too.
          if (hasExited(it->pid)) {
            reap(it->pid);
            it = pending_.erase(it);
            continue;
          }
          if (it->pidfd.valid()) fds.push_back({it->pidfd.get(), POLLIN, 0});
          else needsPolling = true;
          ++it;
        }
        // Must stay last: drain() below finds the wake descriptor through fds.back().
        fds.push_back({wake_.get(), POLLIN, 0});
      }
      // A single entry without a pidfd makes the whole round wake after 100 ms; otherwise the
      // thread sleeps until it is signalled.
      int rc = ::poll(fds.data(), fds.size(), needsPolling ? kPollWithoutPidfdMs : -1);
      if (rc < 0 && errno != EINTR) {
        CV_LOG("[process] reaper poll failed: {}", errnoText(errno));
        return;
      }
      drain(fds.back().fd);
    }
  }

  std::mutex mu_;  // guards pending_, quit_, wake_ and the thread's start
  std::vector<Pending> pending_;
  bool quit_ = false;
  Fd wake_;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

void reapWhenEnded(pid_t pid) { reaper().add(pid); }

size_t pendingReaps() { return reaper().pending(); }

}  // namespace cv::platform::linux_process
