/*
 * Keeps a list of running tasks, each with a flag that its thread sets as the last thing it does
 * for the caller's function. A spawn uses the flags to pick out finished tasks without waiting for
 * the others.
 */
#include "features/side_tasks.hpp"

namespace cv::features {

void SideTasks::spawn(const Context& parent, std::string tag, std::function<void(const Context&)> fn) {
  // Declared before the lock, so it is destroyed after the unlock and the joins happen without
  // `mu_`.
  std::list<Entry> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves `it` into the other list.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, Task::start(parent, [fn = std::move(fn), done](const Context& ctx) {
                      struct MarkDone {
                        std::atomic<bool>& flag;
                        // A destructor sets the flag, so a task that throws is also collected.
                        ~MarkDone() { flag = true; }
                      } mark{*done};
                      fn(ctx);
                    }, std::move(tag))});
  // `finished` goes here: those threads have returned, so joining them is immediate.
}

void SideTasks::stopAll() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    // The swap empties the list under the lock, so the joins need no lock.
    all.swap(tasks_);
  }
  for (auto& e : all) e.task.cancel();
  all.clear();
}

}  // namespace cv::features
