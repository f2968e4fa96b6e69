#include "platform/fake/fake_process.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace cv::platform {
namespace {

// Fails the running test and stands for a program that could not be started.
Error unexpected(const char* what, const ProcessSpec& spec) {
  // ADD_FAILURE does not stop the test, so the caller still gets an ordinary start error to
  // handle.
  ADD_FAILURE() << "unexpected " << what << ": " << describeArgv(spec.argv);
  return Error::withCause("exec: not scripted: " + describeArgv(spec.argv), errStartFailed());
}

class FakeChild final : public ChildProcess {
 public:
  FakeChild(int pid, ProcessResult result, std::function<void(int)> onKill)
      : pid_(pid), result_(std::move(result)), onKill_(std::move(onKill)) {}
  int pid() const override { return pid_; }
  // The result is fixed at construction, so this returns at once and gives the scripted exit
  // status even after a kill.
  Result<ProcessResult> wait(const Context&) override { return result_; }
  Status kill() override {
    onKill_(pid_);
    return ok();
  }

 private:
  int pid_;
  ProcessResult result_;
  std::function<void(int)> onKill_;
};

// A scripted conversation partner: answers whole input lines, ends when its input closes
// or it is killed (lifetime included).
class FakePipedProcess final : public PipedProcess {
 public:
  FakePipedProcess(int pid, FakeProcessRunner::PipedScript script, std::function<void(int)> onKill)
      : pid_(pid), script_(std::move(script)), onKill_(std::move(onKill)), output_(script_.greeting) {}
  // The hook captures this object, so it is removed before the mutex and buffers it would touch
  // are destroyed.
  ~FakePipedProcess() override { lifetimeHook_.reset(); }

  void endWith(const Context& lifetime) {
    lifetimeHook_ = lifetime.onCancel([this] { (void)kill(); });
  }

  int pid() const override { return pid_; }

  Status write(const Context& ctx, std::string_view data) override {
    if (ctx.done()) return fail(ctx.err());
    std::lock_guard lock(mu_);
    // A killed program refuses input with the same error as one whose input was closed.
    if (ended_ || inputClosed_) return fail(Error::withCause("write to fake: input closed", errInputClosed()));
    pendingLine_.append(data);
    // Text after the last line end stays for the next write: "a\nb" answers "a" now and keeps "b".
    // The reply function runs with mu_ held, so it must not call back into this process's reads or
    // writes.
    for (size_t end; (end = pendingLine_.find('\n')) != std::string::npos;) {
      std::string line = pendingLine_.substr(0, end);
      pendingLine_.erase(0, end + 1);
      if (script_.reply) output_ += script_.reply(line);
    }
    changed_.notify_all();
    return ok();
  }

  Result<std::string> read(const Context& ctx, size_t maxBytes) override {
    std::unique_lock lock(mu_);
    // Output left over from before the end is still handed out; once it is drained, an ended
    // program gives an empty string.
    if (!waitUntil(ctx, lock, [&] { return !output_.empty() || ended_; })) return fail(ctx.err());
    // At least one byte is taken even for a maxBytes of 0, so an empty piece can only mean that
    // the program has ended.
    std::string piece = output_.substr(0, std::max<size_t>(maxBytes, 1));
    output_.erase(0, piece.size());
    return piece;
  }

  void closeInput() override {
    std::lock_guard lock(mu_);
    inputClosed_ = true;
    // An unfinished line still in pendingLine_ gets no answer.
    end(ProcessResult{.exitCode = script_.exitCode, .signal = 0, .output = {}});
  }

  Result<ProcessResult> wait(const Context& ctx) override {
    std::unique_lock lock(mu_);
    if (!waitUntil(ctx, lock, [&] { return ended_; })) return fail(ctx.err());
    return result_;
  }

  Status kill() override {
    {
      // The lock covers just the state change, because onKill_ takes the runner's mutex and the
      // two are not to be nested. A kill after the end is still reported to the runner, though the
      // result stays as it was.
      std::lock_guard lock(mu_);
      end(ProcessResult{.exitCode = -1, .signal = 9, .output = {}});
    }
    onKill_(pid_);
    return ok();
  }

  std::string errorTail() const override { return script_.errorTail; }

 private:
  // Called with mu_ held. The first end wins: after closeInput() with exit code 4, a later kill
  // leaves 4 in place instead of -1 and signal 9.
  void end(ProcessResult result) {
    if (ended_) return;
    ended_ = true;
    result_ = std::move(result);
    changed_.notify_all();
  }

  // False when the context ended first. Bounded: a test that forgets to end the context fails.
  template <class Pred>
  bool waitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, Pred ready) {
    // Registered without the lock: the hook takes it, and runs at once on an ended context.
    lock.unlock();
    // Taking mu_ before notifying keeps a cancellation from slipping in between the waiter's check
    // of the condition and its sleep, where the wakeup would be lost.
    CancelHook hook = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      changed_.notify_all();
    });
    lock.lock();
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ready() || ctx.done(); }))
      ADD_FAILURE() << "fake piped program waited 30 s";
    // The condition decides, not the context, so output that is already there is returned even
    // when the context has ended too.
    return ready();
  }

  const int pid_;
  // Constant after construction, which is why pid() and errorTail() read without the lock.
  const FakeProcessRunner::PipedScript script_;
  std::function<void(int)> onKill_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::string output_;
  std::string pendingLine_;
  bool inputClosed_ = false;
  bool ended_ = false;
  ProcessResult result_;
  CancelHook lifetimeHook_;
};

}  // namespace

void FakeProcessRunner::onPiped(std::vector<std::string> argvPrefix, PipedScript script) {
  std::lock_guard lock(mu_);
  pipedScript_.emplace_back(std::move(argvPrefix), std::move(script));
}

void FakeProcessRunner::on(std::vector<std::string> argvPrefix, Reply reply) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(argvPrefix), std::move(reply));
}

template <class T>
const T* FakeProcessRunner::longestMatch(const std::vector<std::pair<std::vector<std::string>, T>>& script,
                                         const std::vector<std::string>& argv) {
  const T* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [prefix, reply] : script) {
    // The size check must come first, since std::equal reads as many elements from argv as the
    // prefix has.
    if (prefix.size() > argv.size() || !std::equal(prefix.begin(), prefix.end(), argv.begin())) continue;
    // With prefixes {"a"} and {"a", "b"}, the call "a b c" moves best from length 1 to length 2,
    // in whichever order they were added. Equal lengths pass too, so a test can override an
    // earlier entry.
    if (!best || prefix.size() >= bestLen) {
      best = &reply;
      bestLen = prefix.size();
    }
  }
  // Points into the script vector, which a later on() or onPiped() may reallocate: use or copy it
  // before giving up mu_.
  return best;
}

std::vector<ProcessSpec> FakeProcessRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::argvs() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

std::vector<int> FakeProcessRunner::killed() const {
  std::lock_guard lock(mu_);
  return killed_;
}

Result<ProcessResult> FakeProcessRunner::run(const Context& ctx, const ProcessSpec& spec) {
  Reply reply;
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so calls without a script entry show up in calls() as well.
    calls_.push_back(spec);
    const Reply* r = longestMatch(script_, spec.argv);
    if (!r) {
      return fail(unexpected("command", spec));
    }
    // Copied so that the wait below runs without mu_ and other threads can go on using the runner.
    reply = *r;
  }
  if (reply.startError) return fail(*reply.startError);
  if (reply.blockUntilCancelled) {
    // The bound turns a forgotten cancellation into a test failure instead of a hang.
    if (!ctx.waitFor(std::chrono::seconds(30))) ADD_FAILURE() << "context never ended";
    return fail(ctx.err());
  }
  return ProcessResult{.exitCode = reply.exitCode, .signal = 0, .output = reply.output};
}

Result<std::unique_ptr<ChildProcess>> FakeProcessRunner::start(const ProcessSpec& spec) {
  std::lock_guard lock(mu_);
  calls_.push_back(spec);
  const Reply* r = longestMatch(script_, spec.argv);
  if (!r) {
    return fail(unexpected("command", spec));
  }
  if (r->startError) return fail(*r->startError);
  // A detached start takes just the exit code from the reply; its output and blockUntilCancelled
  // have no effect here.
  ProcessResult result{.exitCode = r->exitCode, .signal = 0, .output = {}};
  return std::unique_ptr<ChildProcess>(std::make_unique<FakeChild>(nextPid_++, result, [this](int pid) {
    std::lock_guard lock(mu_);
    killed_.push_back(pid);
  }));
}

Result<std::unique_ptr<PipedProcess>> FakeProcessRunner::startPiped(const Context& lifetime, const ProcessSpec& spec,
                                                                    PipeOptions) {
  std::unique_ptr<FakePipedProcess> child;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(spec);
    const PipedScript* script = longestMatch(pipedScript_, spec.argv);
    if (!script) {
      return fail(unexpected("piped command", spec));
    }
    // The child gets its own copy of the script, so later onPiped() calls do not disturb a running
    // conversation.
    child = std::make_unique<FakePipedProcess>(nextPid_++, *script, [this](int pid) {
      std::lock_guard l(mu_);
      killed_.push_back(pid);
    });
  }
  child->endWith(lifetime);  // outside the lock: an ended lifetime kills at once
  return std::unique_ptr<PipedProcess>(std::move(child));
}

}  // namespace cv::platform
