/*
 * Exchanges JSON-RPC messages with a running program over its pipes, one message a line. A caller
 * puts a waiter in the shared list, writes its line and sleeps on the condition variable; the
 * reader thread parses the output and fills in the outcome of the matching waiter. When the output
 * ends, the reader gives the exit error to the waiters still open, and later calls fail with it at
 * once. The mutex is not held during pipe reads and writes, so answers can arrive while a caller
 * is writing.
 */
#include "mcp/stdio_child.hpp"

#include <fmt/format.h>

#include "base/guarded_call.hpp"
#include "base/text.hpp"

namespace cv::mcp {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// After its output ended, how long the program gets to exit, so its last words on
// standard error are in the report.
constexpr Duration kExitGrace = std::chrono::seconds(2);

}  // namespace

StdioChild::StdioChild(std::string serverName, std::unique_ptr<platform::PipedProcess> process, Context lifetime,
                       size_t maxLine)
    : name_(std::move(serverName)), process_(std::move(process)), lifetime_(std::move(lifetime)), maxLine_(maxLine) {
  reader_ = std::thread([this] { runGuarded("[mcp-gateway] stdio reader", [this] { readLines(); }); });
}

StdioChild::~StdioChild() {
  // Has to come before join(), since it is what makes the reader's blocking read end. process_ is
  // reset last because the reader uses it until it returns, in exitError() too.
  terminate();
  reader_.join();
  process_.reset();  // kills what is left of the group and reaps the program
}

void StdioChild::terminate() {
  lifetime_.cancel();
  process_->closeInput();
  (void)process_->kill();
}

bool StdioChild::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

Error StdioChild::exitError() {
  (void)process_->wait(Context().withTimeout(kExitGrace));
  std::string tail(trimSpace(process_->errorTail()));
  if (!tail.empty()) return Error(fmt::format("mcp stdio {} exited: {}", name_, tail));
  return Error(fmt::format("mcp stdio {}: EOF", name_));
}

void StdioChild::readLines() {
  std::string buf;
  bool skipping = false;  // inside a line longer than the limit
  for (;;) {
    auto chunk = process_->read(lifetime_, kReadChunk);
    if (!chunk || chunk->empty()) break;
    buf += *chunk;
    size_t start = 0;
    for (size_t lf; (lf = buf.find('\n', start)) != std::string::npos; start = lf + 1) {
      if (!skipping) {
        if (auto msg = parseMessage(trimSpace(std::string_view(buf).substr(start, lf - start)))) deliver(std::move(*msg));
      }
      skipping = false;
    }
    buf.erase(0, start);
    // The limit is tested on the unfinished rest, after complete lines are taken out. The start of
    // the long line is dropped here, and skipping makes the loop above throw away its remainder up
    // to the next LF.
    if (buf.size() > maxLine_) {
      skipping = true;
      buf.clear();
    }
  }
  if (!skipping && !trimSpace(buf).empty()) {
    if (auto msg = parseMessage(trimSpace(buf))) deliver(std::move(*msg));
  }
  endAll(exitError());
}

void StdioChild::deliver(Message msg) {
  if (msg.id.empty()) return;  // the server's own notifications and requests
  std::lock_guard lock(mu_);
  Waiter* any = nullptr;
  for (auto& w : waiters_) {
    if (w.outcome) continue;
    if (w.id == msg.id) {
      w.outcome = std::move(msg);
      cv_.notify_all();
      return;
    }
    // An exact id wins over a waiter without one, wherever they stand in the list: with waiters ""
    // and "7", id 7 goes to the second and id 9 to the first.
    if (w.id.empty() && !any) any = &w;
  }
  if (any) {
    any->outcome = std::move(msg);
    cv_.notify_all();
  }
  // Otherwise nobody waits for it any more: a late answer, dropped.
}

void StdioChild::endAll(const Error& err) {
  std::lock_guard lock(mu_);
  ended_ = true;
  endError_ = err;
  for (auto& w : waiters_)
    if (!w.outcome) w.outcome = fail(err);
  cv_.notify_all();
}

Status StdioChild::writeLine(const Context& ctx, const std::string& line) {
  // Locking and unlocking mu_ before the notify closes a gap: otherwise a cancel falling between a
  // waiter's check of ctx.done() and its sleep would wake nobody.
  CancelHook hook = ctx.onCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_ || ended_ || ctx.done(); });
    if (ended_) return fail(*endError_);
    if (ctx.done()) return fail(ctx.err());
    writing_ = true;
  }
  Status wrote = process_->write(ctx, line);
  {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  cv_.notify_all();
  return wrote;
}

Status StdioChild::send(const Context& ctx, const Message& msg) { return writeLine(ctx, encodeMessage(msg) + "\n"); }

Result<Message> StdioChild::call(const Context& ctx, const Message& msg) {
  std::list<Waiter>::iterator mine;
  {
    std::lock_guard lock(mu_);
    if (ended_) return fail(*endError_);
    // Listed before the line is written, so an answer that arrives before send() returns finds its
    // waiter. List iterators stay valid while other callers add and remove theirs.
    mine = waiters_.insert(waiters_.end(), Waiter{msg.id, std::nullopt});
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    waiters_.erase(mine);
  };
  if (Status wrote = send(ctx, msg); !wrote) {
    forget();
    return fail(wrote.error());
  }
  CancelHook hook = ctx.onCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return mine->outcome.has_value() || ctx.done(); });
  Result<Message> out = mine->outcome ? std::move(*mine->outcome) : Result<Message>(fail(ctx.err()));
  waiters_.erase(mine);
  return out;
}

}  // namespace cv::mcp
