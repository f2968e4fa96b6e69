// The real corvane-service program, started as a person would start it, answering over its
// control socket.
#include <gtest/gtest.h>

#include <thread>

#include "base/files.hpp"
#include "platform/fake/temp_dir.hpp"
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

TEST(ServiceProgram, RunServesTheControlSocket) {
  platform::TempDir dir;
  std::string socket = dir / "run/corvane-svc.sock";
  platform::LinuxProcessRunner runner;
  auto child = runner.start({.argv = {CV_SERVICE_BINARY, "run"},
                             .env = {{"CORVANE_CONTROL_SOCKET", socket}, {"ProgramData", dir / "pd"}},
                             .outputFile = dir / "output.log"});
  ASSERT_TRUE(child) << child.error().message();

  std::unique_ptr<platform::LocalConnection> conn;
  for (int i = 0; i < 1000 && !conn; i++) {  // up to 10 s for the program to listen
    if (auto c = platform::dialLocal(Context(), socket); c) conn = std::move(*c);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(conn) << readFile(dir / "output.log").value_or("");
  EXPECT_EQ(exchange(*conn, "{\"cmd\":\"status\"}\n", 1), "{\"ok\":true,\"mesh_status\":\"off\"}\n");
  EXPECT_EQ(exchange(*conn, "{\"cmd\":\"ping\"}\n{\"cmd\":\"JOIN\"}\n", 2),
            "{\"ok\":true}\n{\"ok\":false,\"error\":\"unknown command: JOIN\"}\n");

  ASSERT_TRUE((*child)->kill());
  auto ended = (*child)->wait(Context().withTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(ended);
  std::string output = readFile(dir / "output.log").value_or("");
  EXPECT_NE(output.find("[service] running on " + socket + " (debug mode"), std::string::npos) << output;
  EXPECT_EQ(readFile(dir / "pd/Corvane/fw-registered.txt").value_or(""), CV_SERVICE_BINARY);
}

}  // namespace
}  // namespace cv::service
