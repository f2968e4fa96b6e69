/*
 * Starts a program with pipes on its three standard streams and keeps a handle for talking to it.
 * startPipedLinux creates the descriptors, spawns the child and passes the parent's ends to
 * LinuxPipedProcess. Callers read and write there, while a thread of the handle's own collects
 * standard error so the child does not block on it. The parent's ends are non-blocking: a call
 * that cannot proceed sleeps in waitReady until the pipe is ready or a wake descriptor is
 * signalled, which is how a cancelled context gets through. Destruction kills and reaps the child.
 */
#include "platform/linux/piped_process_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "platform/error_output.hpp"
#include "platform/linux/child_exit.hpp"

namespace cv::platform {

using namespace linux_process;

namespace {

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits until `fd` is ready for `events` or `wakeFd` is written to. False when woken.
bool waitReady(int fd, short events, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Looked at before the pipe, so a wake wins when both are ready. It is drained so that the
    // same signal does not end the next wait as well.
    if (fds[1].revents) {
      drain(wakeFd);
      return false;
    }
    return true;  // ready, hung up or failed: the next read or write tells which
  }
}

class LinuxPipedProcess final : public PipedProcess {
 public:
  // The member order matters: errorDrain_ is read from options before errors_ takes options by
  // move, and the future needs its promise. The pump starts in the body, once what it uses exists.
  LinuxPipedProcess(pid_t pid, std::string program, Fd input, Fd output, Fd errors, Fd readWake, Fd writeWake,
                    Fd errorStop, PipeOptions options)
      : exit_(pid),
        program_(std::move(program)),
        input_(std::move(input)),
        output_(std::move(output)),
        readWake_(std::move(readWake)),
        writeWake_(std::move(writeWake)),
        errorStop_(std::move(errorStop)),
        errorDrain_(options.errorDrainAfterExit),
        errors_(std::move(options)),
        errorsEnded_(errorsEndedPromise_.get_future()) {
    errorPump_ = std::thread([this, fd = std::move(errors)] { pumpErrors(fd.get()); });
  }

  void endWith(const Context& lifetime) {
    lifetimeHook_ = lifetime.onCancel([this] { (void)kill(); });
  }

  ~LinuxPipedProcess() override {
    // Unhooked first, so a lifetime cancelled later cannot call kill() on a handle being torn
    // down.
    lifetimeHook_.reset();
    {
      std::lock_guard lock(writeMu_);
      input_.reset();
    }
    exit_.killAndReap();
    // The pump stops at the end of standard error, or here when something outside the
    // group still holds it open.
    wake(errorStop_.get());
    errorPump_.join();
  }

  int pid() const override { return exit_.pid(); }

  Status write(const Context& ctx, std::string_view data) override {
    std::lock_guard lock(writeMu_);
    if (!input_.valid()) return fail(Error::withCause("write to " + program_ + ": input closed", errInputClosed()));
    CancelHook hook = ctx.onCancel([fd = writeWake_.get()] { wake(fd); });
    while (!data.empty()) {
      if (ctx.done()) return fail(ctx.err());
      ssize_t n = ::write(input_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // A wake can be left over from an earlier call whose context was cancelled as it finished;
        // if this context is not done, the loop tries again.
        if (!waitReady(input_.get(), POLLOUT, writeWake_.get()) && ctx.done()) return fail(ctx.err());
        continue;
      }
      // Saved before reset(), which may change errno. Later writes then report the input as
      // closed.
      int err = errno;
      input_.reset();
      // EPIPE is seen here only if SIGPIPE is ignored, blocked or handled; by default that signal
      // ends the process.
      if (err == EPIPE)
        return fail(Error::withCause("write to " + program_ + ": broken pipe", errInputClosed()));
      return fail("write to " + program_ + ": " + errnoText(err));
    }
    return ok();
  }

  Result<std::string> read(const Context& ctx, size_t maxBytes) override {
    std::lock_guard lock(readMu_);
    if (!output_.valid()) return std::string();
    CancelHook hook = ctx.onCancel([fd = readWake_.get()] { wake(fd); });
    // A limit of 0 is raised to 1: a zero-byte read returns 0, which below would be taken for the
    // end of output and close it.
    std::string buf(std::max<size_t>(maxBytes, 1), '\0');
    for (;;) {
      if (ctx.done()) return fail(ctx.err());
      ssize_t n = ::read(output_.get(), buf.data(), buf.size());
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      if (n == 0) {
        output_.reset();
        return std::string();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail("read from " + program_ + ": " + errnoText(errno));
      if (!waitReady(output_.get(), POLLIN, readWake_.get()) && ctx.done()) return fail(ctx.err());
    }
  }

  void closeInput() override {
    std::lock_guard lock(writeMu_);
    input_.reset();
  }

  // The extra wait for standard error has a limit because a descendant may hold the pipe open
  // after the program itself has ended.
  Result<ProcessResult> wait(const Context& ctx) override {
    auto result = exit_.wait(ctx, true);
    // What it wrote to standard error just before it ended is in errorTail() now.
    if (result) errorsEnded_.wait_for(errorDrain_);
    return result;
  }

  Status kill() override { return exit_.kill(); }

  std::string errorTail() const override { return errors_.tail(); }

 private:
  void pumpErrors(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        errors_.add(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && waitReady(fd, POLLIN, errorStop_.get())) continue;
      break;  // the end of standard error, a failure, or the handle is going away
    }
    // finish() comes before the promise, so a wait() released by it finds the collected text
    // complete.
    errors_.finish();
    errorsEndedPromise_.set_value();
  }

  ChildExit exit_;
  const std::string program_;
  std::mutex writeMu_;  // guards input_: one writer at a time, and closing never races a write
  Fd input_;
  std::mutex readMu_;  // guards output_: one reader at a time
  Fd output_;
  // Separate descriptors, so cancelling a read does not disturb a write or the pump.
  Fd readWake_, writeWake_, errorStop_;
  const std::chrono::milliseconds errorDrain_;
  ErrorOutput errors_;
  std::promise<void> errorsEndedPromise_;
  std::shared_future<void> errorsEnded_;
  std::thread errorPump_;
  CancelHook lifetimeHook_;  // last: removed first, before anything it touches goes
};

}  // namespace

Result<std::unique_ptr<PipedProcess>> startPipedLinux(const Context& lifetime, const ProcessSpec& spec,
                                                      PipeOptions options) {
  if (lifetime.done()) return fail(lifetime.err());
  auto in = makePipe();
  if (!in) return fail(in.error());
  auto out = makePipe();
  if (!out) return fail(out.error());
  auto err = makePipe();
  if (!err) return fail(err.error());
  auto readWake = makeWakeFd();
  if (!readWake) return fail(readWake.error());
  auto writeWake = makeWakeFd();
  if (!writeWake) return fail(writeWake.error());
  auto errorStop = makeWakeFd();
  if (!errorStop) return fail(errorStop.error());

  // Spawned after the descriptors exist, so running short of them fails before a program has
  // started.
  auto pid = spawn(spec, in->read.get(), out->write.get(), err->write.get());
  if (!pid) return fail(pid.error());
  // The parent's copies of the child's ends must go: with out->write open here, read() would not
  // see the end of output, and with in->read open, write() would not get EPIPE.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  // Affects the parent's ends alone; the child's ends are separate open files and stay blocking,
  // as ordinary programs expect.
  setNonBlocking(in->write.get());
  setNonBlocking(out->read.get());
  setNonBlocking(err->read.get());
  auto child = std::make_unique<LinuxPipedProcess>(*pid, spec.argv[0], std::move(in->write), std::move(out->read),
                                                   std::move(err->read), std::move(*readWake),
                                                   std::move(*writeWake), std::move(*errorStop), std::move(options));
  child->endWith(lifetime);
  return std::unique_ptr<PipedProcess>(std::move(child));
}

}  // namespace cv::platform
