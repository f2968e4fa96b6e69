#include "platform/fake/fake_process.hpp"

#include <gtest/gtest.h>

namespace cv::platform {
namespace {

class FakeChild final : public ChildProcess {
 public:
  FakeChild(int pid, ProcessResult result, std::function<void(int)> onKill)
      : pid_(pid), result_(std::move(result)), onKill_(std::move(onKill)) {}
  int pid() const override { return pid_; }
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

}  // namespace

void FakeProcessRunner::on(std::vector<std::string> argvPrefix, Reply reply) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(argvPrefix), std::move(reply));
}

const FakeProcessRunner::Reply* FakeProcessRunner::match(const std::vector<std::string>& argv) const {
  const Reply* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [prefix, reply] : script_) {
    if (prefix.size() > argv.size() || !std::equal(prefix.begin(), prefix.end(), argv.begin())) continue;
    if (!best || prefix.size() >= bestLen) {
      best = &reply;
      bestLen = prefix.size();
    }
  }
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
    calls_.push_back(spec);
    const Reply* r = match(spec.argv);
    if (!r) {
      ADD_FAILURE() << "unexpected command: " << describeArgv(spec.argv);
      return fail(Error::withCause("exec: not scripted: " + describeArgv(spec.argv), errStartFailed()));
    }
    reply = *r;
  }
  if (reply.startError) return fail(*reply.startError);
  if (reply.blockUntilCancelled) {
    if (!ctx.waitFor(std::chrono::seconds(30))) ADD_FAILURE() << "context never ended";
    return fail(ctx.err());
  }
  return ProcessResult{.exitCode = reply.exitCode, .signal = 0, .output = reply.output};
}

Result<std::unique_ptr<ChildProcess>> FakeProcessRunner::start(const ProcessSpec& spec) {
  std::lock_guard lock(mu_);
  calls_.push_back(spec);
  const Reply* r = match(spec.argv);
  if (!r) {
    ADD_FAILURE() << "unexpected command: " << describeArgv(spec.argv);
    return fail(Error::withCause("exec: not scripted: " + describeArgv(spec.argv), errStartFailed()));
  }
  if (r->startError) return fail(*r->startError);
  ProcessResult result{.exitCode = r->exitCode, .signal = 0, .output = {}};
  return std::unique_ptr<ChildProcess>(std::make_unique<FakeChild>(nextPid_++, result, [this](int pid) {
    std::lock_guard lock(mu_);
    killed_.push_back(pid);
  }));
}

}  // namespace cv::platform
