#pragma once
// Cancellation contexts: a tree of cancel signals with optional deadlines. Cancelling a
// context cancels its children. Blocking operations register an on-cancel hook (close the
// socket, kill the process) so that they return promptly when the context ends.
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace cv {

// The two reasons a context ends; compare with Error::is.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class CancelHook;

class Context {
 public:
  // A new root context: never ends unless cancelled.
  Context();
  static Context background() { return Context(); }

  Context child() const;
  Context withDeadline(TimePoint deadline, Clock& clock = systemClock()) const;
  Context withTimeout(Duration timeout, Clock& clock = systemClock()) const;

  // Ends this context and its descendants with "context canceled".
  void cancel() const;
  bool done() const;
  // Why the context ended; an empty Error while it runs.
  Error err() const;
  std::optional<TimePoint> deadline() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or `realTimeout` passes on the real clock; true when ended.
  bool waitFor(Duration realTimeout) const;

  // Runs `fn` once when the context ends (at once when it already has). The hook is
  // removed when the returned object is destroyed; destruction waits for a running hook.
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class CancelHook;
};

class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { reset(); }
  void reset();

 private:
  friend class Context;
  CancelHook(std::shared_ptr<Context::State> s, unsigned long id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<Context::State> state_;
  unsigned long id_ = 0;
};

// Sleeps on `clock` for `d`; false when the context ended first.
bool sleepFor(const Context& ctx, Duration d, Clock& clock = systemClock());

}  // namespace cv
