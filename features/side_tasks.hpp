#pragma once
// The short tasks a manager starts beside its runs (status reports, installs, model
// reconciles): each runs on a thread of its own; finished ones are joined at the next
// spawn, the rest when the set is stopped. spawn() never waits for a running task, so a
// manager may call it under its mutex even when such a task waits for that mutex.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/task.hpp"

namespace cv::features {

class SideTasks {
 public:
  SideTasks() = default;
  ~SideTasks() { stopAll(); }
  SideTasks(const SideTasks&) = delete;
  SideTasks& operator=(const SideTasks&) = delete;

  // Runs fn(ctx) with a child of `parent`; what it throws is logged under `tag`.
  void spawn(const Context& parent, std::string tag, std::function<void(const Context&)> fn);
  // Cancels every task and joins it. Call it without the owner's mutex held.
  void stopAll();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    Task task;
  };
  std::mutex mu_;  // guards the list only; never held while joining a running task
  std::list<Entry> tasks_;
};

}  // namespace cv::features
