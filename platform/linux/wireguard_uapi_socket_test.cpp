// Against the real wireguard-go, in a network namespace of its own.
#include "platform/linux/wireguard_uapi_socket.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/wireguard_uapi.hpp"

// POSIX leaves this declaration to the program; posix_spawnp() needs it to pass the environment
// on.
extern char** environ;

namespace cv::platform {
namespace {

// Takes the arguments by value so that data() gives writable pointers that stay valid during the
// call. The list must end with a null pointer. Gives -1 when the program cannot be started.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Gives the exit code, or -1 when the program did not start or was ended by a signal.
int runToEnd(std::vector<std::string> argv) {
  pid_t pid = spawn(std::move(argv));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string skipReason() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  // "command" is built into the shell, hence the sh. It only looks the program up and does not run
  // it.
  if (runToEnd({"sh", "-c", "command -v wireguard-go >/dev/null"}) != 0) return "needs wireguard-go";
  return {};
}

// wireguard-go runs in a named network namespace while the test stays outside. They still meet at
// the socket, because a Unix socket with a path is found through the file system.
struct RealDeviceTest : ::testing::Test {
  std::string ns = "cvuapi" + std::to_string(getpid());
  std::string name = "cvu" + std::to_string(getpid() % 100000);
  std::string sock = std::string(kWireGuardSocketDir) + "/" + name + ".sock";
  pid_t wg = -1;
  Context ctx;

  void SetUp() override {
    if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(runToEnd({"ip", "netns", "add", ns}), 0);
    // "ip netns exec" and env each replace themselves with the next program, so wg ends up as the
    // process ID of wireguard-go and the SIGTERM in TearDown() reaches it.
    wg = spawn({"ip", "netns", "exec", ns, "env", "WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error", "wireguard-go", "-f", name});
    ASSERT_GT(wg, 0);
    // Up to 500 steps of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(sock)) << "wireguard-go did not create " << sock;
  }
  void TearDown() override {
    // TearDown() also runs after a skipped SetUp(), with wg still -1. The guard is essential:
    // kill(-1, ...) would signal every process that root may signal.
    if (wg > 0) {
      ::kill(wg, SIGTERM);
      // Reaps the child, so the process is gone before its namespace is deleted.
      waitpid(wg, nullptr, 0);
    }
    runToEnd({"ip", "netns", "del", ns});
    std::filesystem::remove(sock);
  }
};

TEST_F(RealDeviceTest, SetAndGetOneConnectionEach) {
  ASSERT_TRUE(uapiSet(ctx, sock, "private_key=" + std::string(64, 'f') + "\nlisten_port=0\n"));
  auto text = uapiGet(ctx, sock);
  ASSERT_TRUE(text) << text.error().message();
  auto state = parseUapiGet(*text);
  EXPECT_GT(state.listenPort, 0);
  const std::string peer = "aa00000000000000000000000000000000000000000000000000000000000001";
  ASSERT_TRUE(uapiSet(ctx, sock,
                      "public_key=" + peer + "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"
                      "allowed_ip=10.1.0.5/16\n"));
  state = parseUapiGet(*uapiGet(ctx, sock));
  ASSERT_EQ(state.peers.size(), 1u);
  EXPECT_EQ(state.peers[0].publicKeyHex, peer);
  EXPECT_EQ(state.peers[0].endpoint, "192.0.2.1:51820");
  EXPECT_EQ(state.peers[0].allowedIps, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(state.peers[0].lastHandshakeSec, 0);

  // An endpoint must be a numeric address with a port, so the host name is refused with -22
  // (EINVAL).
  auto bad = uapiSet(ctx, sock, "public_key=" + peer + "\nendpoint=relay.example:51820\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "errno=-22");
  EXPECT_FALSE(uapiSet(ctx, sock, "public_key=" + peer + "\n\nremove=true\n")) << "a blank line is refused before sending";
}

// Needs neither root nor a device: connect() fails, and the error names the path.
TEST(UapiSocketTest, MissingSocketFails) {
  auto r = uapiGet(Context(), "/nonexistent/cv.sock");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("/nonexistent/cv.sock"), std::string::npos);
}

}  // namespace
}  // namespace cv::platform
