/*
 * Starts programs with fork and exec, each as the leader of its own process group, so that one
 * signal reaches the program and the children that stayed in its group. LinuxStarter hands the pid
 * and the read end of the output pipe to a LinuxChild, which owns both. Its wait() drains the
 * pipe, reaps the program and fills in the exit code, so results are read after it. runCommand
 * adds a time limit by having the context's end call kill() while wait() blocks.
 */
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ai/child_process.hpp"
#include "base/files.hpp"

extern char** environ;

namespace cv::ai {
namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto keyOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // An entry in extra wins: with "HOME=/b" there, an inherited "HOME=/a" is left out, because
    // getenv would find the first of two.
    for (const auto& x : extra) replaced = replaced || keyOf(x) == keyOf(kv);
    if (!replaced) env.push_back(std::move(kv));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int outFd) : pid_(pid), outFd_(outFd) {}
  ~LinuxChild() override {
    // Killing first keeps wait() from blocking on a program that still runs; wait() then reaps it,
    // so no zombie stays.
    if (!reaped_) {
      kill();
      (void)wait();
    }
    if (outFd_ >= 0) ::close(outFd_);
  }

  Status wait() override {
    // Output is drained before waitpid: a program that has filled the pipe blocks in write and
    // would never exit. The loop ends when the last copy of the write end closes, including copies
    // held by programs it started.
    if (outFd_ >= 0) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
      }
    }
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      reaped_ = true;
      return fail(fmt::format("wait: {}", errnoText(errno)));
    }
    {
      std::lock_guard lock(mu_);
      reaped_ = true;
      // Whatever the program left behind in its group goes with it.
      ::kill(-pid_, SIGKILL);
    }
    if (WIFEXITED(status)) {
      exitCode_ = WEXITSTATUS(status);
      if (exitCode_ == 0) return ok();
      return fail(fmt::format("exit status {}", exitCode_));
    }
    exitCode_ = -1;
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return fail(sig == SIGKILL ? std::string("signal: killed") : fmt::format("signal: {}", strsignal(sig)));
  }

  void kill() override {
    std::lock_guard lock(mu_);
    // A negative pid addresses the group: for pid 4120 the signal goes to group 4120.
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  int exitCode() const override { return exitCode_; }
  std::string output() const override { return output_; }

 private:
  pid_t pid_;
  int outFd_;
  std::mutex mu_;
  bool reaped_ = false;
  std::atomic<int> exitCode_{0};
  std::string output_;
};

class LinuxStarter final : public ProcessStarter {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
    if (spec.argv.empty()) return fail("start: empty command");
    // Everything the child needs is prepared before fork: only async-signal-safe calls after.
    std::vector<std::string> env = mergedEnvironment(spec.extraEnv);
    std::vector<char*> argvp, envp;
    for (const auto& a : spec.argv) argvp.push_back(const_cast<char*>(a.c_str()));
    argvp.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    // dup2 does not pass close-on-exec to its copies, so after exec the program holds the pipe
    // only as descriptors 1 and 2.
    if (spec.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", errnoText(errno)));
    // The exec error, if any, comes back through a pipe that a successful exec closes.
    int execErr[2] = {-1, -1};
    if (::pipe2(execErr, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", errnoText(errno)));
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0) {
      int err = errno;
      for (int fd : {out[0], out[1], execErr[0], execErr[1], devnull})
        if (fd >= 0) ::close(fd);
      return fail(fmt::format("fork: {}", errnoText(err)));
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      if (devnull >= 0) ::dup2(devnull, 0);
      if (spec.captureOutput) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
      }
      ::execvpe(argvp[0], argvp.data(), envp.data());
      int err = errno;
      (void)!::write(execErr[1], &err, sizeof err);
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from the parent, so a kill right after start finds the group
    ::close(execErr[1]);
    if (devnull >= 0) ::close(devnull);
    // While the parent held this write end, wait() would never see the end of the output.
    if (out[1] >= 0) ::close(out[1]);
    // The read blocks until exec is decided: 0 bytes when it succeeded and closed the pipe, a
    // whole int holding errno when it failed.
    int childErr = 0;
    ssize_t n;
    do n = ::read(execErr[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    ::close(execErr[0]);
    // No LinuxChild will own this process, so it is reaped here.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (out[0] >= 0) ::close(out[0]);
      return fail(fmt::format("exec {}: {}", spec.argv[0], errnoText(childErr)));
    }
    return std::make_unique<LinuxChild>(pid, out[0]);
  }
};

}  // namespace

ProcessStarter& systemProcessStarter() {
  static LinuxStarter starter;
  return starter;
}

Result<CommandOutput> runCommand(ProcessStarter& starter, const Context& ctx, std::vector<std::string> argv,
                                 Duration timeout) {
  Context limited = ctx.withTimeout(timeout);
  ProcessSpec spec{std::move(argv), {}, true};
  auto child = starter.start(spec);
  if (!child) return fail(child.error());
  // The hook holds a bare pointer to the child, so it has to be dropped before the child is
  // destroyed.
  auto hook = limited.onCancel([c = child->get()] { c->kill(); });
  Status st = (*child)->wait();
  hook.reset();
  // Comes first because a kill at the limit also shows up as "signal: killed"; the caller gets the
  // context's error instead.
  if (limited.done()) return fail(limited.err());
  if (!st && (*child)->exitCode() < 0) return fail(st.error());
  return CommandOutput{(*child)->exitCode(), (*child)->output()};
}

}  // namespace cv::ai
