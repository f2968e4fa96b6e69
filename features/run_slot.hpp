#pragma once
// The runs of one hosted server, one at a time. A start first cancels the run before it and
// waits, up to a grace, for it to return, so a restarted server finds its pinned port free
// again instead of falling back to a passing one. Every run's thread is joined: finished
// ones at the next start, the rest when the slot goes.
//
// The slot has no lock of its own: its owner (a feature manager) calls it under the
// manager's mutex. A run's `ended` callback runs on the run's thread after the body
// returned; it may take that mutex and call finished(). Declare the slot as the manager's
// last member, so its runs are joined before anything they touch goes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace cv::features {

// How long a start waits for the previous run to return: a little over the hosted
// servers' shutdown grace (5 s).
inline constexpr Duration kPreviousRunWait = std::chrono::seconds(6);

class RunSlot {
 public:
  using Body = std::function<void(const Context&)>;
  using Ended = std::function<void(std::uint64_t generation)>;

  explicit RunSlot(Duration previousRunWait = kPreviousRunWait) : previousRunWait_(previousRunWait) {}
  // Cancels every run and joins its thread. Call it without the owner's mutex held.
  ~RunSlot();
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  // True from a start until stop(), a newer start, or finished() of the current run.
  bool running() const { return running_; }

  // Cancels the current run (if any) and waits for every earlier run to return, each
  // bounded by the wait; then runs `body` on a thread of its own with a new root context,
  // and `ended` after it. Gives the new run's generation. What body or ended throws is
  // logged under "[tag]" and ends only that run.
  std::uint64_t start(const std::string& tag, Body body, Ended ended);

  // Cancels the current run without waiting for it.
  void stop();

  // The run of `generation` returned by itself: the slot stops counting as running unless
  // a newer run has replaced it.
  void finished(std::uint64_t generation);

 private:
  struct Run {
    Context ctx;
    std::shared_future<void> returned;  // the body returned
    std::shared_future<void> exited;    // the thread's last step is done: join is immediate
    std::jthread thread;
    bool waitedFor = false;  // a run that outlived the wait is not waited for again
  };
  void reapExited();

  Duration previousRunWait_;
  std::vector<Run> runs_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
};

}  // namespace cv::features
