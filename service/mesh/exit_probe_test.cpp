/*
 * Tries the TCP probe against a real loopback listener: open, closed, and with the context already
 * cancelled.
 */
#include "service/mesh/exit_probe.hpp"

#include <gtest/gtest.h>

#include "platform/tcp_listener.hpp"

namespace cv::mesh {
namespace {

TEST(ExitProbe, TrueWhenTheAddressAcceptsAConnection) {
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  // Port 0 lets the system choose a free port; the number is kept because the second probe needs
  // it after the listener is gone.
  int port = (*listener)->port();
  EXPECT_TRUE(tcpConnectProbe("127.0.0.1", port, std::chrono::seconds(3))(Context()));

  listener->reset();  // nobody listens there any more: refused
  EXPECT_FALSE(tcpConnectProbe("127.0.0.1", port, std::chrono::seconds(3))(Context()));
}

TEST(ExitProbe, AnEndedContextEndsTheProbe) {
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  Context ended;
  ended.cancel();
  // The listener is still open, so the failure comes from the cancelled context.
  EXPECT_FALSE(tcpConnectProbe("127.0.0.1", (*listener)->port(), std::chrono::seconds(3))(ended));
}

}  // namespace
}  // namespace cv::mesh
