#pragma once
// A task: a thread that owns a cancellation context. stop() cancels and joins.
#include <functional>
#include <thread>

#include "base/context.hpp"

namespace cv {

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

  // Runs fn(ctx) on its own thread, ctx being a child of `parent`.
  static Task start(const Context& parent, std::function<void(const Context&)> fn) {
    Task t;
    t.ctx_ = parent.child();
    t.thread_ = std::jthread([c = t.ctx_, f = std::move(fn)] { f(c); });
    return t;
  }

  void cancel() { ctx_.cancel(); }
  void join() {
    if (!thread_.joinable()) return;
    // A task that stops itself cannot join itself: let its thread finish on its own.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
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
