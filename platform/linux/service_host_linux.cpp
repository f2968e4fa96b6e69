// Running under systemd: status reports become notification lines, and the signals systemd
// sends become control requests (SIGTERM is its stop, at shutdown too).
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/linux/systemd_notify.hpp"
#include "platform/service_host.hpp"

namespace cv::platform {
namespace {

std::string notifyText(const ServiceStatusReport& s) {
  switch (s.state) {
    case ServiceState::StartPending: return "STATUS=starting";
    case ServiceState::Running: return "READY=1\nSTATUS=running";
    case ServiceState::StopPending: return "STOPPING=1\nSTATUS=stopping";
    case ServiceState::Stopped: return "STATUS=stopped, exit code " + std::to_string(s.exitCode);
    default: return "STATUS=state " + std::to_string(static_cast<uint32_t>(s.state));
  }
}

uint32_t controlFor(uint32_t signal) {
  switch (signal) {
    case SIGTERM:
    case SIGINT: return control::kStop;
    default: return control::kParamChange;  // SIGHUP
  }
}

class SystemdHost final : public ServiceHost {
 public:
  SystemdHost(std::string notifySocket, int signalFd)
      : notifySocket_(std::move(notifySocket)), signalFd_(signalFd), wakeFd_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { readSignals(); });
  }
  ~SystemdHost() override {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
  }

  void report(const ServiceStatusReport& status) override {
    if (notifySocket_.empty()) return;
    if (auto st = systemdNotify(notifySocket_, notifyText(status)); !st)
      CV_LOG("[service] status report to systemd failed: {}", st.error());
  }

  std::optional<uint32_t> nextControl() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    uint32_t c = queue_.front();
    queue_.pop_front();
    return c;
  }

 private:
  void readSignals() {
    for (;;) {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) != sizeof info) continue;
      std::lock_guard lock(mu_);
      queue_.push_back(controlFor(info.ssi_signo));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::string notifySocket_;
  int signalFd_;
  int wakeFd_;
  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

Result<bool> startedAsService(const Paths& paths) {
  return startedBySystemd(paths.env("NOTIFY_SOCKET").value_or(""), static_cast<int>(::getppid()));
}

Result<int> runAsService(const std::string& name, ServiceMain main) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  // Blocked here, before any thread exists, so every later thread inherits the mask and
  // the signals are only ever read from the signal descriptor.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0)
    return fail("block signals: " + errnoText(rc));
  int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) return fail("signalfd: " + errnoText(errno));

  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::string notifySocket = socket ? socket : "";
  ::unsetenv("NOTIFY_SOCKET");  // the programs we start must not report in our name

  ServiceExit exit;
  {
    SystemdHost host(notifySocket, signalFd);
    exit = main(host);
    host.report({.state = ServiceState::Stopped, .exitCode = exit.exitCode,
                 .serviceSpecificExitCode = exit.serviceSpecific});
  }
  ::close(signalFd);
  (void)name;  // systemd knows the unit; nothing to register by name
  // A non-zero status is what makes systemd's Restart=on-failure act.
  return static_cast<int>(exit.exitCode);
}

}  // namespace cv::platform
