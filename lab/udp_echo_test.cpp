// The relay's UDP echo on real loopback sockets.
#include "lab/udp_echo.hpp"

#include <gtest/gtest.h>

#include "platform/linux/udp_socket_linux.hpp"

namespace cv::lab {
namespace {

using namespace std::chrono_literals;

// Each test gets its own echo on a free port. The echo is declared after the network, so it is
// destroyed first and its thread has ended before the network goes.
struct UdpEchoTest : ::testing::Test {
  platform::LinuxUdpNetwork network;
  std::unique_ptr<UdpEcho> echo;
  std::string address;

  void SetUp() override {
    auto started = startUdpEcho(network, "127.0.0.1", 0);
    ASSERT_TRUE(started) << started.error().message();
    echo = std::move(*started);
    address = "127.0.0.1:" + std::to_string(echo->port());
  }
  std::unique_ptr<platform::UdpSocket> client() {
    auto s = network.bind("127.0.0.1", 0);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // The next datagram within `wait`, or nullopt.
  static std::optional<std::string> next(platform::UdpSocket& s, Duration wait = 5s) {
    // Larger than the echo's 1500-byte bound, so a reply that wrongly exceeded it would show at
    // its real size.
    std::string buf(4096, '\0');
    auto got = s.receiveFrom(Context::background(), buf, systemClock().now() + wait);
    if (!got) return std::nullopt;
    return buf.substr(0, got->bytes);
  }
};

TEST_F(UdpEchoTest, EveryDatagramComesBackUnchangedToItsSender) {
  auto a = client(), b = client();
  std::string binary = "\x00\xff\n\r=" + std::string(11, '\x01');
  struct Case {
    platform::UdpSocket* from;
    std::string bytes;
  } cases[] = {{a.get(), "x"}, {b.get(), binary}, {a.get(), std::string(kEchoMaxDatagram, 'z')}};
  // Each reply is awaited on the socket that sent the datagram, so an answer to the wrong client
  // would time out here. The last case is exactly at the bound.
  for (auto& c : cases) {
    ASSERT_TRUE(c.from->sendTo(address, c.bytes));
    EXPECT_EQ(next(*c.from), c.bytes) << c.bytes.size() << " bytes";
  }
}

TEST_F(UdpEchoTest, DatagramsOverTheBoundAreDroppedAndTheEchoGoesOn) {
  auto a = client();
  // One byte over the bound: 1501, where the test above shows that 1500 passes.
  ASSERT_TRUE(a->sendTo(address, std::string(kEchoMaxDatagram + 1, 'o')));
  ASSERT_TRUE(a->sendTo(address, "after"));
  EXPECT_EQ(next(*a), "after");  // the oversize one never came back: "after" is first
}

TEST_F(UdpEchoTest, StopEndsTheEchoAndFreesThePort) {
  // Read before stop(), because port() asks the socket that stop() closes.
  int port = echo->port();
  echo->stop();
  // The second call finds the thread already joined and must do no harm; the destructor makes a
  // third.
  echo->stop();
  auto again = network.bind("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace cv::lab
