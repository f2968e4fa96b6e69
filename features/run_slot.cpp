/*
 * Runs a body on its own thread and replaces it by cancelling the old run, waiting for its body
 * and then starting the next. Two futures mark a run's end: `returned` lets a successor start,
 * `exited` lets the thread be joined. The generation number tells a late ending of an old run from
 * that of the current one.
 */
#include "features/run_slot.hpp"

#include <algorithm>

#include "base/guarded_call.hpp"
#include "base/log.hpp"

namespace cv::features {

RunSlot::~RunSlot() {
  // All runs are cancelled before the first join, so they shut down side by side and not one after
  // another.
  for (auto& run : runs_) run.ctx.cancel();
  for (auto& run : runs_)
    if (run.thread.joinable()) run.thread.join();
}

std::uint64_t RunSlot::start(const std::string& tag, Body body, Ended ended) {
  stop();
  for (auto& run : runs_) {
    if (run.waitedFor) continue;
    run.waitedFor = true;
    if (run.returned.wait_for(previousRunWait_) != std::future_status::ready)
      CV_LOG("[{}] previous run still ending after {}s — starting anyway", tag,
             std::chrono::duration_cast<std::chrono::seconds>(previousRunWait_).count());
  }
  reapExited();

  const std::uint64_t generation = ++generation_;
  std::promise<void> returned, exited;
  Run run;
  run.returned = returned.get_future().share();
  run.exited = exited.get_future().share();
  run.thread = std::jthread([ctx = run.ctx, tag, generation, body = std::move(body), ended = std::move(ended),
                             returned = std::move(returned), exited = std::move(exited)]() mutable {
    runGuarded(tag, [&] { body(ctx); });
    // Set before `ended` runs, because `ended` may need the mutex that the caller of `start` holds
    // while it waits for this future.
    returned.set_value();
    runGuarded(tag, [&] { ended(generation); });
    exited.set_value();
  });
  runs_.push_back(std::move(run));
  running_ = true;
  return generation;
}

void RunSlot::stop() {
  if (!runs_.empty()) runs_.back().ctx.cancel();
  running_ = false;
}

void RunSlot::finished(std::uint64_t generation) {
  if (generation == generation_) running_ = false;
}

void RunSlot::reapExited() {
  auto done = [](Run& run) {
    // A zero wait only looks at the future. A thread still inside `ended` is left for a later
    // start, since joining it here could block on the owner's mutex.
    if (run.exited.wait_for(Duration::zero()) != std::future_status::ready) return false;
    run.thread.join();
    return true;
  };
  runs_.erase(std::remove_if(runs_.begin(), runs_.end(), done), runs_.end());
}

}  // namespace cv::features
