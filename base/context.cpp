/*
 * Implements the context tree, in which each context is a shared State with its own mutex.
 * Children hold their parent strongly and parents hold children weakly, so an abandoned child goes
 * away and takes itself out of the parent's map. Cancelling, a passed deadline and an ended parent
 * all lead to State::end, which marks the state, wakes the waiters, runs the hooks and then ends
 * the children. Hooks and children are run and ended without the state's lock, so they may use the
 * context themselves.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cv {

const Error& errCanceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  unsigned long parentKey = 0;  // our key in the parent's children map
  std::shared_ptr<Timer> timer;
  std::map<unsigned long, std::weak_ptr<State>> children;
  std::map<unsigned long, std::function<void()>> hooks;
  unsigned long nextId = 1;
  int runningHooks = 0;
  std::thread::id hookThread;

  // The strong parent pointer keeps the parent's mutex valid here. A parentKey of 0 was never
  // registered, as ids start at 1, so the erase then does nothing.
  ~State() {
    if (timer) timer->stop();
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(parentKey);
    }
  }

  void end(const Error& why) {
    // Declared outside the locked block: dropping the last reference to a child runs ~State, which
    // locks this same mutex.
    std::vector<std::shared_ptr<State>> kids;
    std::map<unsigned long, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      // The first reason wins: a cancel after the deadline changes neither err nor runs the hooks
      // again.
      if (done) return;
      done = true;
      err = why;
      for (auto& [k, w] : children)
        if (auto c = w.lock()) kids.push_back(std::move(c));
      toRun.swap(hooks);
      // Stays 1 for the whole batch, so CancelHook::reset waits until every hook taken here has
      // returned, not just its own.
      runningHooks = 1;
      hookThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : toRun) fn();
    std::shared_ptr<Timer> deadlineTimer;  // read under the lock: withDeadline may be setting it
    {
      std::lock_guard lock(mu);
      runningHooks = 0;
      deadlineTimer = timer;
    }
    cv.notify_all();
    if (deadlineTimer) deadlineTimer->stop();
    for (auto& k : kids) k->end(why);
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  bool parentDone = false;
  Error why;
  {
    // One lock covers the check and the registration, so a concurrent end() either finds the child
    // in the map or is noticed here.
    std::lock_guard lock(state_->mu);
    s->deadline = state_->deadline;
    if (state_->done) {
      parentDone = true;
      why = state_->err;
    } else {
      s->parentKey = state_->nextId++;
      state_->children.emplace(s->parentKey, s);
    }
  }
  if (parentDone) s->end(why);
  return Context(std::move(s));
}

Context Context::withDeadline(TimePoint deadline, Clock& clock) const {
  Context c = child();
  {
    std::lock_guard lock(c.state_->mu);
    // The inherited deadline is as early or earlier, and the parent's end reaches this child, so
    // no second timer is needed.
    if (c.state_->deadline && *c.state_->deadline <= deadline) return c;
    c.state_->deadline = deadline;
  }
  auto remaining = deadline - clock.now();
  // Weak, so that a pending timer does not keep an abandoned context alive until its deadline.
  std::weak_ptr<State> weak = c.state_;
  auto fire = [weak] {
    if (auto s = weak.lock()) s->end(errDeadlineExceeded());
  };
  if (remaining <= Duration::zero()) {
    fire();
  } else {
    auto t = clock.afterFunc(std::chrono::duration_cast<Duration>(remaining), fire);
    bool ended;
    {
      // end() may have looked for the timer before it was stored. Storing it and reading done
      // under one lock makes sure that at least one side stops it.
      std::lock_guard lock(c.state_->mu);
      c.state_->timer = t;
      ended = c.state_->done;
    }
    if (ended) t->stop();  // the parent ended it meanwhile: the timer has nothing left to do
  }
  return c;
}

Context Context::withTimeout(Duration timeout, Clock& clock) const {
  return withDeadline(clock.now() + std::chrono::duration_cast<TimePoint::duration>(timeout), clock);
}

void Context::cancel() const { state_->end(errCanceled()); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::waitFor(Duration realTimeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, realTimeout, [&] { return state_->done; });
}

CancelHook Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      auto id = state_->nextId++;
      state_->hooks.emplace(id, std::move(fn));
      return CancelHook(state_, id);
    }
  }
  // Reached only when the context has ended, so fn was not moved away. It runs on the caller's
  // thread, without the lock.
  fn();
  return CancelHook();
}

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelHook::reset() {
  if (!state_) return;
  // Declared before the lock so that the hook (and what it captured) is destroyed after it:
  // its captures may end contexts that take this same lock.
  decltype(state_->hooks)::node_type removed;
  std::unique_lock lock(state_->mu);
  removed = state_->hooks.extract(id_);
  if (removed.empty() && state_->runningHooks > 0 &&
      state_->hookThread != std::this_thread::get_id()) {
    // The hook may be running right now: wait so that what it touches outlives it.
    state_->cv.wait(lock, [&] { return state_->runningHooks == 0; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

bool sleepFor(const Context& ctx, Duration d, Clock& clock) {
  Context timer = ctx.withTimeout(d, clock);
  timer.wait();
  // The timer context ends in both cases, so ctx itself is asked which one it was.
  return !ctx.done();
}

}  // namespace cv
