// The STUN query against a STUN server nobody here wrote: coturn's turnserver in STUN-only
// mode on loopback. Skips only when turnserver is not installed.
#include <gtest/gtest.h>

#include <thread>

#include "base/files.hpp"
#include "nat/stun_query.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "testing/temp_dir.hpp"

namespace cv::nat {
namespace {

using namespace std::chrono_literals;

// A UDP port nobody holds at the moment of asking.
int freeUdpPort(platform::UdpNetwork& network) {
  auto s = network.bind("127.0.0.1", 0);
  return s ? (*s)->localPort() : 0;
}

TEST(StunInterop, CoturnAnswersTheBindingRequest) {
  if (!fileExists("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
  testing::TempDir dir;
  platform::LinuxUdpNetwork network;
  platform::LinuxProcessRunner runner;
  int port = freeUdpPort(network);
  ASSERT_GT(port, 0);
  auto server = runner.start(platform::ProcessSpec{
      .argv = {"/usr/bin/turnserver", "--stun-only", "-n", "--listening-ip", "127.0.0.1", "--listening-port",
               std::to_string(port), "--no-cli", "--no-tls", "--no-dtls", "--simple-log", "--log-file",
               dir.file("turn.log"), "--pidfile", dir.file("turn.pid")},
      .outputFile = dir.file("turn.out"),
      .endGroupWithProgram = true});
  ASSERT_TRUE(server) << server.error().message();

  StunQueryDeps deps{.network = network, .lookup = nullptr, .clock = systemClock(), .timeout = 500ms};
  Result<std::string> seen = fail("not asked");
  // The server needs a moment to bind: a bounded number of queries, each with its own wait.
  for (int i = 0; i < 40 && !seen; i++) seen = stunQuery(Context(), deps, "127.0.0.1:0", "127.0.0.1:" + std::to_string(port));
  (void)(*server)->kill();
  ASSERT_TRUE(seen) << seen.error().message() << "\n" << readFile(dir.file("turn.out")).value_or("");
  EXPECT_TRUE(seen->starts_with("127.0.0.1:")) << *seen;
  EXPECT_NE(*seen, "127.0.0.1:" + std::to_string(port)) << "the mapped address is the client's, not the server's";
}

}  // namespace
}  // namespace cv::nat
