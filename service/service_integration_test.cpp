// The real corvane-service program, started as a person would start it, answering over its
// control socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "base/files.hpp"
#include "testing/temp_dir.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/local_channel.hpp"

namespace cv::service {
namespace {

std::string exchange(platform::LocalConnection& c, const std::string& request, int replies) {
  if (!c.writeAll(request)) return "<write failed>";
  std::string got;
  char buf[4096];
  while (std::count(got.begin(), got.end(), '\n') < replies) {
    auto n = c.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

struct Foreground {
  std::unique_ptr<platform::ChildProcess> child;
  std::unique_ptr<platform::LocalConnection> conn;  // null when it did not listen within 10 s
};

// `corvane-service run` with its socket, data and output under `dir`, once it answers.
Foreground startForeground(const testing::TempDir& dir, const std::string& socket) {
  static platform::LinuxProcessRunner runner;
  auto child = runner.start({.argv = {CV_SERVICE_BINARY, "run"},
                             .env = {{"CORVANE_CONTROL_SOCKET", socket}, {"ProgramData", dir / "pd"}},
                             .outputFile = dir / "output.log"});
  if (!child) return {};
  Foreground started{std::move(*child), nullptr};
  for (int i = 0; i < 1000 && !started.conn; i++) {
    if (auto c = platform::dialLocal(Context(), socket); c) started.conn = std::move(*c);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return started;
}

TEST(ServiceProgram, RunServesTheControlSocket) {
  testing::TempDir dir;
  std::string socket = dir / "run/corvane-svc.sock";
  auto [child, conn] = startForeground(dir, socket);
  ASSERT_TRUE(child && conn) << readFile(dir / "output.log").value_or("");
  EXPECT_EQ(exchange(*conn, "{\"cmd\":\"status\"}\n", 1), "{\"ok\":true,\"mesh_status\":\"off\"}\n");
  EXPECT_EQ(exchange(*conn, "{\"cmd\":\"ping\"}\n{\"cmd\":\"JOIN\"}\n", 2),
            "{\"ok\":true}\n{\"ok\":false,\"error\":\"unknown command: JOIN\"}\n");

  // The firewall step runs beside the server; its marker appears soon after start.
  std::string marker = dir / "pd/Corvane/fw-registered.txt";
  for (int i = 0; i < 1000 && readFile(marker).value_or("") != CV_SERVICE_BINARY; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  ASSERT_TRUE(child->kill());
  auto ended = child->wait(Context().withTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(ended);
  std::string output = readFile(dir / "output.log").value_or("");
  EXPECT_NE(output.find("[service] running on " + socket + " (debug mode"), std::string::npos) << output;
  EXPECT_EQ(readFile(marker).value_or(""), CV_SERVICE_BINARY);
}

// Closing the terminal (SIGHUP) stops a foreground run as Ctrl+C and SIGTERM do: through
// its normal path, which takes a mesh down and removes the socket.
TEST(ServiceProgram, RunStopsCleanlyOnEachStopSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    testing::TempDir dir;
    std::string socket = dir / "corvane-svc.sock";
    auto [child, conn] = startForeground(dir, socket);
    ASSERT_TRUE(child && conn) << readFile(dir / "output.log").value_or("");

    ASSERT_EQ(::kill(child->pid(), sig), 0);
    auto ended = child->wait(Context().withTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->exitCode, 0) << readFile(dir / "output.log").value_or("");
    EXPECT_FALSE(fileExists(socket)) << "the server was stopped, not killed";
  }
}

// Receives the notification datagrams a service sends, as systemd would.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or "" after 10 s without one.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

int parentOf(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  auto close = stat->rfind(')');
  int ppid = -1;
  if (close != std::string::npos) std::sscanf(stat->c_str() + close + 2, "%*c %d", &ppid);
  return ppid;
}

bool endedWithin10s(int pid) {
  for (int i = 0; i < 1000; i++) {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    if (close != std::string::npos && stat->substr(close + 2, 1) == "Z") return true;  // ended, not yet collected
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Started the way systemd starts a notify-type unit: NOTIFY_SOCKET set and PID 1 as parent.
TEST(ServiceProgram, StartedAsAServiceReportsItsStatesAndStopsOnSigterm) {
  testing::TempDir dir;
  NotifyListener notify(dir / "notify");
  ASSERT_TRUE(notify.bound());
  platform::LinuxProcessRunner runner;
  // The shell leaves the program behind as an orphan, which the kernel gives to PID 1.
  auto launched = runner.run(Context().withTimeout(std::chrono::seconds(10)),
                             {.argv = {"/bin/sh", "-c", "\"$0\" install >\"$1\" 2>&1 </dev/null & echo $!",
                                       CV_SERVICE_BINARY, dir / "output.log"},
                              .env = {{"NOTIFY_SOCKET", dir / "notify"},
                                      {"ProgramData", dir / "pd"},
                                      {"CORVANE_CONTROL_SOCKET", dir / "svc.sock"}}});
  ASSERT_TRUE(launched) << launched.error().message();
  int pid = std::stoi(launched->output);
  struct Reaper {  // kills the program if the test ends before the program did
    int pid;
    bool armed = true;
    ~Reaper() {
      if (armed) ::kill(pid, SIGKILL);
    }
  } reaper{pid};
  if (int ppid = parentOf(pid); ppid != 1)
    GTEST_SKIP() << "orphans are re-parented to " << ppid << " here, not to PID 1";

  EXPECT_EQ(notify.next(), "STATUS=starting");
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running");
  auto conn = platform::dialLocal(Context(), dir / "svc.sock");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(exchange(**conn, "{\"cmd\":\"status\"}\n", 1), "{\"ok\":true,\"mesh_status\":\"off\"}\n");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);  // systemd's stop
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(notify.next(), "STATUS=stopped, exit code 0");
  ASSERT_TRUE(endedWithin10s(pid));
  reaper.armed = false;  // its pid may be reused from now on
  std::string log = readFile(dir / "pd/Corvane/service.log").value_or("");
  EXPECT_NE(log.find("[service] running, listening on " + dir / "svc.sock"), std::string::npos) << log;
  EXPECT_NE(log.find("[service] shutting down"), std::string::npos) << log;
  EXPECT_EQ(readFile(dir / "output.log").value_or("?"), "");  // "install" was ignored: nothing printed
}

}  // namespace
}  // namespace cv::service
