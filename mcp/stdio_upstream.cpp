/*
 * Keeps at most one current run of a server's program and starts it on demand. rpc() and notify()
 * both go through ensure(), which hands out the live run or starts a new one, and then talk to the
 * run without holding the lock, so calls can overlap. The shared pointer a call holds keeps its
 * run alive even if close() or a restart drops it from child_.
 */
#include "mcp/stdio_upstream.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "mcp/stdio_child.hpp"

namespace cv::mcp {

StdioUpstream::StdioUpstream(ServerSpec spec, platform::ProcessRunner& runner, StdioUpstreamOptions opts)
    : spec_(std::move(spec)), runner_(runner), opts_(std::move(opts)) {}

StdioUpstream::~StdioUpstream() { close(); }

int StdioUpstream::pid() const {
  std::lock_guard lock(mu_);
  return child_ && !child_->ended() ? child_->pid() : 0;
}

Result<std::shared_ptr<StdioChild>> StdioUpstream::ensure() {
  // Declared before the lock, so it is destroyed after the unlock: destroying a run joins its
  // reader thread, which would hold up the other callers.
  std::shared_ptr<StdioChild> retired;  // an ended run, destroyed outside the lock
  std::lock_guard lock(mu_);
  if (closed_) return fail(fmt::format("mcp stdio {}: closed", spec_.name));
  if (child_ && !child_->ended()) return child_;
  retired = std::move(child_);
  auto program = resolveCommand(spec_.command, opts_.search);
  if (!program) return fail(program.error());
  platform::ProcessSpec ps;
  ps.argv.push_back(*program);
  ps.argv.insert(ps.argv.end(), spec_.args.begin(), spec_.args.end());
  ps.env = {{"PATH", joinSearchPath(augmentedSearchPath(opts_.search), opts_.search.rules)}};
  ps.dropPrivileges = opts_.dropPrivileges;
  platform::PipeOptions pipes;
  pipes.errorTailBytes = kStderrTailBytes;
  // A context of its own, not the caller's, since the program goes on serving after the call that
  // started it has ended.
  Context lifetime;
  auto process = runner_.startPiped(lifetime, ps, pipes);
  if (!process) return failWrap("start " + goQuote(*program), process.error());
  child_ = std::make_shared<StdioChild>(spec_.name, std::move(*process), lifetime, opts_.maxLine);
  return child_;
}

Result<Message> StdioUpstream::rpc(const Context& ctx, const Message& msg) {
  auto child = ensure();
  if (!child) return fail(child.error());
  return (*child)->call(ctx, msg);
}

Status StdioUpstream::notify(const Context& ctx, const Message& msg) {
  auto child = ensure();
  if (!child) return fail(child.error());
  return (*child)->send(ctx, msg);
}

void StdioUpstream::close() {
  std::shared_ptr<StdioChild> child;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step that takes child_, so ensure() cannot start a new run
    // afterwards.
    closed_ = true;
    child = std::move(child_);
  }
  if (child) child->terminate();
  // The run ends (reaped, reader joined) when the last call using it lets go.
}

}  // namespace cv::mcp
