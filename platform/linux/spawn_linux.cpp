/*
 * Starts a program in its own process group, watches for its end and collects its status. spawn()
 * prepares arguments, environment, descriptors and signals, and returns a pid that the caller must
 * later pass to reap(). waitForExit() sleeps on a pidfd and an eventfd, and hasExited() decides
 * whether the program is really done. Neither of them reaps, so the pid stays reserved and
 * killGroup() can still be aimed at it until reap() runs.
 */
#include "platform/linux/spawn_linux.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"

extern "C" char** environ;

namespace cv::platform::linux_process {
namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ENOENT for a bare name such as "tool" means the PATH search found nothing, while "./tool" gets
// the plain system error text. Both carry errStartFailed() as cause, so callers can tell a failed
// start from a failed run.
Error startError(const std::string& program, int err) {
  std::string text = program.find('/') == std::string::npos && err == ENOENT
                         ? "exec: " + goQuote(program) + ": executable file not found in $PATH"
                         : "exec: " + goQuote(program) + ": " + lowerFirst(errnoText(err));
  return Error::withCause(text, errStartFailed());
}

// Inherited entries that spec.env also names are left out before the new ones are added. With
// PATH=/bin inherited and PATH=/opt in the spec, the child sees just PATH=/opt instead of two
// competing entries.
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

// The pointers lead into the strings of `items`, which must outlive the result and stay unchanged.
// The closing nullptr is the end mark that exec expects.
std::vector<char*> cArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The argument list that runs spec.argv as kUnprivilegedUser through setpriv, which sets
// the ids and groups before it runs the program; spec.argv itself when nothing is dropped.
Result<std::vector<std::string>> privilegeArgv(const ProcessSpec& spec) {
  // Switching to another user needs root, so any other effective user runs the program as itself.
  if (!spec.dropPrivileges || ::geteuid() != 0) return spec.argv;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  std::string user(kUnprivilegedUser);
  // getpwnam_r returns 0 for an unknown user too; only a null `found` shows that case.
  if (::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found)
    return fail(Error::withCause("exec: no user " + goQuote(user) + " to run as", errStartFailed()));
  // The "--" ends setpriv's own options, so {"tool", "-x"} is passed on whole and "-x" is not
  // taken as an option of setpriv.
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(found->pw_uid),
                                   "--regid=" + std::to_string(found->pw_gid),
                                   "--clear-groups",
                                   "--no-new-privs",
                                   "--"};
  argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
  return argv;
}

}  // namespace

// In a move assignment release() runs before this call, so an Fd assigned to itself finds fd_ at
// -1, closes nothing and gets its descriptor back.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Result<pid_t> spawn(const ProcessSpec& spec, int stdinFd, int outFd, int errFd) {
  if (spec.argv.empty() || spec.argv[0].empty())
    return fail(Error::withCause("exec: no command", errStartFailed()));
  if (!spec.workingDir.empty()) {
    // The directory is checked up front because posix_spawn reports one error number for every
    // step, and startError would then blame the program for a missing directory.
    struct stat st {};
    if (::stat(spec.workingDir.c_str(), &st) != 0)
      return fail(Error::withCause(pathError("chdir", spec.workingDir, errno).message(), errStartFailed()));
    if (!S_ISDIR(st.st_mode))
      return fail(Error::withCause("chdir " + spec.workingDir + ": not a directory", errStartFailed()));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The three copies must come before the close step, which would otherwise close their source
  // descriptors first.
  posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing of ours leaks into it
  if (!spec.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask, so without this a signal blocked in the calling thread would
  // stay blocked in the program.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;  // signals this process may ignore or handle, back to default in the child
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec. SIGPIPE matters most here, since ignoreSigpipeOnce()
  // ignores it in this process.
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, which is what killGroup() relies
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above takes effect only if its flag is given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  auto privileged = privilegeArgv(spec);
  if (!privileged) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return fail(privileged.error());
  }
  std::vector<std::string> args = std::move(*privileged);
  std::vector<std::string> env = mergedEnvironment(spec);
  // argv and envp point into args and env, so those two must stay alive and unmodified until the
  // spawn call returns.
  auto argv = cArray(args);
  auto envp = cArray(env);
  pid_t pid = 0;
  const std::string& program = args[0];
  // A bare name is searched in this process's PATH, not in the one from spec.env. With dropped
  // privileges the program started here is setpriv, so a missing target shows up as setpriv's exit
  // status and not as a start error.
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
  // A failed call gives -1 and thus an invalid Fd, which makes waitForExit() fall back to timed
  // checks.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return Fd();
#endif
}

bool hasExited(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG a running child also yields 0 but leaves si_pid at 0, hence the zeroed info and
  // the comparison below. WNOWAIT keeps the ended child collectable for reap(). ECHILD counts as
  // ended, so a wait loop cannot hang on it.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

ProcessResult reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  // Death by SIGKILL gives exitCode -1 and signal 9; a normal exit with 3 gives exitCode 3 and
  // leaves signal untouched.
  if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.signal = WTERMSIG(status);
  } else {
    r.exitCode = WEXITSTATUS(status);
  }
  return r;
}

void killGroup(pid_t pid) {
  // A negative pid addresses the whole group; the single process is the fallback. Call this before
  // reap(), after which the number may belong to another process.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

Result<Fd> makeWakeFd() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return fail("eventfd: " + errnoText(errno));
  return fd;
}

void wake(int fd) {
  // An eventfd takes 8-byte values and adds them up, so several wakes before a poll are cleared by
  // one drain().
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

Status waitForExit(const Context& ctx, pid_t pid, const Fd& pidfd) {
  auto wakeFd = makeWakeFd();
  if (!wakeFd) return fail(wakeFd.error());
  // The hook is declared after wakeFd and so is destroyed before the descriptor it writes to is
  // closed.
  CancelHook hook = ctx.onCancel([fd = wakeFd->get()] { wake(fd); });
  // The exit check comes before each poll, so a program that has already ended counts as success
  // even if the context has ended too. On failure the program is neither killed nor reaped; that
  // is left to the caller.
  while (!hasExited(pid)) {
    pollfd fds[2] = {{wakeFd->get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int n = pidfd.valid() ? 2 : 1;
    int rc = ::poll(fds, n, pidfd.valid() ? -1 : kExitPollMs);
    if (rc < 0 && errno != EINTR) return fail("poll: " + errnoText(errno));
    if (fds[0].revents) return fail(ctx.err());
  }
  return ok();
}

}  // namespace cv::platform::linux_process
