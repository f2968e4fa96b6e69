#include "platform/linux/process_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"

extern "C" char** environ;

namespace cv::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void ignoreSigpipeOnce() {
  // A program that exits before reading all of its input must not take us down with it.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error startError(const std::string& program, int err) {
  std::string text = program.find('/') == std::string::npos && err == ENOENT
                         ? "exec: " + goQuote(program) + ": executable file not found in $PATH"
                         : "exec: " + goQuote(program) + ": " + lowerFirst(errnoText(err));
  return Error::withCause(text, errStartFailed());
}

std::vector<std::string> mergedEnvironment(const ProcessSpec& spec) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : spec.env) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> cArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<pid_t> spawn(const ProcessSpec& spec, int stdinFd, int outFd) {
  if (spec.argv.empty() || spec.argv[0].empty())
    return fail(Error::withCause("exec: no command", errStartFailed()));
  if (!spec.workingDir.empty()) {
    struct stat st {};
    if (::stat(spec.workingDir.c_str(), &st) != 0)
      return fail(Error::withCause(pathError("chdir", spec.workingDir, errno).message(), errStartFailed()));
    if (!S_ISDIR(st.st_mode))
      return fail(Error::withCause("chdir " + spec.workingDir + ": not a directory", errStartFailed()));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing of ours leaks into it
  if (!spec.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;  // signals this process may ignore or handle, back to default in the child
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = mergedEnvironment(spec);
  auto argv = cArray(args);
  auto envp = cArray(env);
  pid_t pid = 0;
  const std::string& program = spec.argv[0];
  int rc = program.find('/') != std::string::npos
               ? posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(startError(program, rc));
  return pid;
}

Fd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return Fd();
#endif
}

// True once the program has ended; it stays unreaped so its pid and group stay ours.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

ProcessResult reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.signal = WTERMSIG(status);
  } else {
    r.exitCode = WEXITSTATUS(status);
  }
  return r;
}

void killGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

void signalWake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

constexpr int kExitPollMs = 20;  // only without pidfd support

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, bool endGroupWithProgram)
      : pid_(pid), pidfd_(openPidfd(pid)), endGroup_(endGroupWithProgram) {}
  ~LinuxChild() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    pid_t pid = pid_;
    std::thread([pid] { reap(pid); }).detach();  // whenever it ends, it is collected
  }

  int pid() const override { return pid_; }

  Result<ProcessResult> wait(const Context& ctx) override {
    std::lock_guard waitLock(waitMu_);
    {
      std::lock_guard lock(mu_);
      if (reaped_) return result_;
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return fail("eventfd: " + errnoText(errno));
    CancelHook hook = ctx.onCancel([fd = wake.get()] { signalWake(fd); });
    while (!hasExited(pid_)) {
      pollfd fds[2] = {{wake.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
      int n = pidfd_.valid() ? 2 : 1;
      int rc = ::poll(fds, n, pidfd_.valid() ? -1 : kExitPollMs);
      if (rc < 0 && errno != EINTR) return fail("poll: " + errnoText(errno));
      if (fds[0].revents) return fail(ctx.err());
    }
    hook.reset();
    std::lock_guard lock(mu_);
    // Until it is reaped the program's pid and group stay reserved, so this reaches only
    // what it left behind.
    if (endGroup_) ::kill(-pid_, SIGKILL);
    result_ = reap(pid_);
    reaped_ = true;
    return result_;
  }

  Status kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) killGroup(pid_);
    return ok();
  }

 private:
  const pid_t pid_;
  Fd pidfd_;
  const bool endGroup_;
  std::mutex waitMu_;  // one waiter at a time
  std::mutex mu_;      // guards reaped_ and result_, so kill never signals a reused pid
  bool reaped_ = false;
  ProcessResult result_;
};

}  // namespace

LinuxProcessRunner::LinuxProcessRunner() : LinuxProcessRunner(Options{}) {}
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
    inWrite.reset(in[1]);
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  } else {
    inRead.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail("eventfd: " + errnoText(errno));

  auto spawned = spawn(spec, inRead.get(), outWrite.get());
  inRead.reset();
  outWrite.reset();
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  Fd pidfd = openPidfd(pid);
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);

  std::atomic<bool> killed{false};
  CancelHook hook = ctx.onCancel([&killed, pid, fd = wake.get()] {
    killed = true;
    killGroup(pid);
    signalWake(fd);
  });

  std::string output;
  std::string_view input = spec.stdinText ? std::string_view(*spec.stdinText) : std::string_view();
  bool exited = false;
  auto drainUntil = std::chrono::steady_clock::time_point::max();
  char buf[16384];
  for (;;) {
    if (!exited && hasExited(pid)) {
      exited = true;
      drainUntil = std::chrono::steady_clock::now() + options_.outputDrainAfterExit;
      inWrite.reset();
    }
    if (exited && (!outRead.valid() || std::chrono::steady_clock::now() >= drainUntil)) break;

    pollfd fds[4];
    int n = 0;
    int outIdx = -1, inIdx = -1;
    fds[n++] = {wake.get(), POLLIN, 0};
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
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0) + 1);
    } else if (!pidfd.valid()) {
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
  if (killed && result.signal == SIGKILL) return fail(ctx.err());
  return result;
}

Result<std::unique_ptr<ChildProcess>> LinuxProcessRunner::start(const ProcessSpec& spec) {
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out(spec.outputFile.empty()
             ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
             : ::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out.valid()) return fail(pathError("open", spec.outputFile.empty() ? "/dev/null" : spec.outputFile, errno));
  auto pid = spawn(spec, in.get(), out.get());
  if (!pid) return fail(pid.error());
  return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(*pid, spec.endGroupWithProgram));
}

}  // namespace cv::platform
