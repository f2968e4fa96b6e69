/*
 * Starts programs and collects their results. run() feeds input and gathers output in one poll
 * loop, so a full pipe on one side cannot stall the other, and reaps the program after the cancel
 * hook is gone. start() returns a handle at once; its program gets /dev/null as input and writes
 * to a file or /dev/null. startPiped() passes its arguments on.
 */
#include "platform/linux/process_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "base/files.hpp"
#include "platform/linux/piped_process_linux.hpp"
#include "platform/linux/child_exit.hpp"
#include "platform/linux/spawn_linux.hpp"

namespace cv::platform {

using namespace linux_process;

namespace {

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, bool endGroupWithProgram) : exit_(pid), endGroup_(endGroupWithProgram) {}
  ~LinuxChild() override { exit_.reapLater(); }

  int pid() const override { return exit_.pid(); }
  Result<ProcessResult> wait(const Context& ctx) override { return exit_.wait(ctx, endGroup_); }
  Status kill() override { return exit_.kill(); }

 private:
  ChildExit exit_;
  const bool endGroup_;
};

}  // namespace

LinuxProcessRunner::LinuxProcessRunner() : LinuxProcessRunner(Options{}) {}
// With SIGPIPE ignored, writing to a program that closed its input gives EPIPE instead of ending
// this process.
LinuxProcessRunner::LinuxProcessRunner(Options options) : options_(options) { ignoreSigpipeOnce(); }

Result<ProcessResult> LinuxProcessRunner::run(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.done()) return fail(ctx.err());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  Fd outRead(out[0]), outWrite(out[1]);
  Fd inRead, inWrite;
  if (spec.stdinText) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
    inRead.reset(in[0]);
    // The write end is made non-blocking so that a full pipe gives EAGAIN and the loop can go on
    // reading output.
    inWrite.reset(in[1]);
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  } else {
    inRead.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  auto wakeFd = makeWakeFd();
  if (!wakeFd) return fail(wakeFd.error());

  auto spawned = spawn(spec, inRead.get(), outWrite.get(), outWrite.get());
  // The child has its own copies now. If outWrite stayed open here, reading the output would never
  // reach its end, because this process would itself count as a writer.
  inRead.reset();
  outWrite.reset();
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  Fd pidfd = openPidfd(pid);
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);

  std::atomic<bool> killed{false};
  // The hook may run on another thread while the loop sleeps in poll, hence the atomic flag and
  // the wake descriptor.
  CancelHook hook = ctx.onCancel([&killed, pid, fd = wakeFd->get()] {
    killed = true;
    killGroup(pid);
    wake(fd);
  });

  std::string output;
  std::string_view input = spec.stdinText ? std::string_view(*spec.stdinText) : std::string_view();
  bool exited = false;
  auto drainUntil = std::chrono::steady_clock::time_point::max();
  char buf[16384];
  for (;;) {
    // The exit is noticed here but the pid is not reaped until after the loop, so a late
    // killGroup() cannot hit a reused pid.
    if (!exited && hasExited(pid)) {
      exited = true;
      drainUntil = std::chrono::steady_clock::now() + options_.outputDrainAfterExit;
      inWrite.reset();
    }
    // After the exit the loop ends at the end of output, or at drainUntil if a leftover program
    // still holds the pipe.
    if (exited && (!outRead.valid() || std::chrono::steady_clock::now() >= drainUntil)) break;

    pollfd fds[4];
    int n = 0;
    // The positions vary because the pidfd and both pipes are optional; -1 means not polled this
    // round.
    int outIdx = -1, inIdx = -1;
    fds[n++] = {wakeFd->get(), POLLIN, 0};
    if (pidfd.valid() && !exited) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (outRead.valid()) {
      outIdx = n;
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (inWrite.valid()) {
      inIdx = n;
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.4 ms left would become 0 and spin; adding 1 makes it sleep
      // 1 ms.
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0) + 1);
    } else if (!pidfd.valid()) {
      // Without a pidfd nothing signals the exit, so the loop wakes at intervals to check.
      timeout = kExitPollMs;
    }
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) break;

    if (outIdx >= 0 && fds[outIdx].revents) {
      for (;;) {
        ssize_t r = ::read(outRead.get(), buf, sizeof buf);
        if (r > 0) {
          output.append(buf, static_cast<size_t>(r));
          continue;
        }
        // EAGAIN and EINTR keep the pipe open for the next round; end of file or another error
        // closes it.
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) outRead.reset();
        break;
      }
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t w = input.empty() ? 0 : ::write(inWrite.get(), input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // All written, or the program stopped reading (EPIPE): close so it sees the end.
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) inWrite.reset();
    }
  }
  hook.reset();  // from here on the pid may be reaped: no more kills
  ProcessResult result = reap(pid);
  result.output = std::move(output);
  // A program that ended by itself just before the kill keeps its real result; the context's error
  // replaces it only if SIGKILL ended it.
  if (killed && result.signal == SIGKILL) return fail(ctx.err());
  return result;
}

Result<std::unique_ptr<ChildProcess>> LinuxProcessRunner::start(const ProcessSpec& spec) {
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out(spec.outputFile.empty()
             ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
             : ::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out.valid()) return fail(pathError("open", spec.outputFile.empty() ? "/dev/null" : spec.outputFile, errno));
  auto pid = spawn(spec, in.get(), out.get(), out.get());
  if (!pid) return fail(pid.error());
  return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(*pid, spec.endGroupWithProgram));
}

Result<std::unique_ptr<PipedProcess>> LinuxProcessRunner::startPiped(const Context& lifetime, const ProcessSpec& spec,
                                                                     PipeOptions options) {
  return startPipedLinux(lifetime, spec, std::move(options));
}

}  // namespace cv::platform
