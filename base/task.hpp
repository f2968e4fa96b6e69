#pragma once
// A task: a thread that owns a cancellation context. stop() cancels and joins.
#include <functional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/guarded_call.hpp"

namespace cv {

namespace detail {
// Joins `thread` on the process's one joiner thread (joined itself at exit): a task that
// stops itself cannot join its own thread, and detaching it would leave it unaccounted.
void joinLater(std::jthread thread);
}  // namespace detail

class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&& o) noexcept {
    stop();
    ctx_ = std::move(o.ctx_);
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~Task() { stop(); }

  // Runs fn(ctx) on its own thread, ctx being a child of `parent`. Whatever fn throws
  // ends the task, not the process: it is logged under `tag`.
  static Task start(const Context& parent, std::function<void(const Context&)> fn, std::string tag = "task") {
    Task t;
    t.ctx_ = parent.child();
    t.thread_ = std::jthread([c = t.ctx_, f = std::move(fn), tag = std::move(tag)] {
      runGuarded(tag, [&] { f(c); });
    });
    return t;
  }

  void cancel() { ctx_.cancel(); }
  void join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) detail::joinLater(std::move(thread_));
    else thread_.join();
  }
  void stop() {
    if (!thread_.joinable()) return;
    ctx_.cancel();
    join();
  }
  bool running() const { return thread_.joinable(); }
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  std::jthread thread_;
};

}  // namespace cv
