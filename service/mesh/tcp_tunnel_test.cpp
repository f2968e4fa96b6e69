/*
 * Tests the UDP echo probe, the endpoint port rewrite and the TCP tunnel over real loopback
 * sockets. The tunnel cases push datagrams from a socket in WireGuard's place through a running
 * tunnel to a local WebSocket server, and back. Because the pumps run on their own threads, the
 * tests wait for a message, a log line or the closed state, each up to a bound, before they check
 * the outcome.
 */
#include "service/mesh/tcp_tunnel.hpp"

#include <gtest/gtest.h>

#include "platform/linux/udp_socket_linux.hpp"
#include "service/mesh/relay_probe.hpp"
#include "service/mesh/relay_test_util.hpp"
#include "testing/captured_log.hpp"

namespace cv::mesh {
namespace {

using namespace std::chrono_literals;
using testutil::kBound;
using testutil::LoopbackEcho;
using testutil::RelayWsServer;

struct EchoCase {
  const char* name;
  LoopbackEcho::Mode mode;
  bool answered;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class EchoProbe : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoProbe, TrueOnlyForTheSameBytes) {
  const EchoCase& c = GetParam();
  LoopbackEcho echo;
  echo.setMode(c.mode);
  platform::LinuxUdpNetwork net;
  EchoProbeSettings s;
  s.port = echo.port();
  s.deadline = 300ms;  // only the silent case waits it out
  EXPECT_EQ(probeEphemeralUdp(Context(), net, systemClock(), "127.0.0.1", s), c.answered);
  // In every mode the probe sends exactly one datagram; a wrong or absent answer does not make it
  // try again.
  EXPECT_EQ(echo.received(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, EchoProbe,
                         ::testing::Values(EchoCase{"Echo", LoopbackEcho::Mode::kEcho, true},
                                           EchoCase{"ChangedByte", LoopbackEcho::Mode::kChangeByte, false},
                                           EchoCase{"Short", LoopbackEcho::Mode::kShort, false},
                                           EchoCase{"Silent", LoopbackEcho::Mode::kSilent, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EchoProbe, AddressThatIsNoIpGivesFalseWithoutSending) {
  LoopbackEcho echo;
  platform::LinuxUdpNetwork net;
  EchoProbeSettings s;
  s.port = echo.port();
  // The probe takes a bare IP address: a host name, an added port, trailing text after a line feed
  // and a three-part address are each refused before anything is sent.
  for (const char* bad : {"", "localhost", "127.0.0.1:5", "127.0.0.1\nremove=true", "1.2.3"})
    EXPECT_FALSE(probeEphemeralUdp(Context(), net, systemClock(), bad, s)) << bad;
  EXPECT_EQ(echo.received(), 0);
}

// The host part is kept and the port replaced. An empty result marks input that cannot be split:
// no port, IPv6 without brackets, an empty host or an empty port.
TEST(RewriteEndpointPort, Table) {
  struct Case {
    const char* in;
    int port;
    const char* want;
  } cases[] = {
      {"203.0.113.7:51820", 443, "203.0.113.7:443"},
      {"relay.example.com:51820", 443, "relay.example.com:443"},
      {"[fd00::1]:51820", 443, "[fd00::1]:443"},
      {"203.0.113.7", 443, ""},
      {"fd00::1:51820", 443, ""},
      {":51820", 443, ""},
      {"203.0.113.7:", 443, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteEndpointPort(c.in, c.port), c.want) << c.in;
}

// A tunnel to the loopback WebSocket server and a UDP socket standing in for WireGuard.
struct TunnelTest : ::testing::Test {
  RelayWsServer relay;
  platform::LinuxUdpNetwork net;
  std::unique_ptr<platform::UdpSocket> wg;
  std::unique_ptr<TcpTunnel> tunnel;
  testing::CapturedLog log;

  void SetUp() override {
    auto s = net.bind("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().message();
    wg = std::move(*s);
    TcpTunnelSettings settings;
    settings.url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/cv-relay";
    auto t = TcpTunnel::start(Context(), net, settings);
    ASSERT_TRUE(t) << t.error().message();
    tunnel = std::move(*t);
  }
  void TearDown() override {
    // The log is the last member and so the first destroyed; resetting the tunnel here joins its
    // pumps while the log still exists.
    tunnel.reset();
    wg->close();
  }
  bool waitForLog(std::string_view text) {
    // The awaited line is written by a pump thread, so the log is polled until it appears or the
    // bound passes.
    for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
      if (log.count(text) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A fatal assertion in a helper leaves the helper alone, not the test that called it.
  void fromWireGuard(const std::string& bytes) { ASSERT_TRUE(wg->sendTo(tunnel->localEndpoint(), bytes)); }
  // The next datagram WireGuard's socket gets, or "" after the bound.
  std::string toWireGuard() {
    // The buffer is larger than the tunnel's 1500-byte limit, so an oversized datagram let through
    // by mistake would show its real length.
    std::string buf(4096, '\0');
    auto got = wg->receiveFrom(Context(), buf, systemClock().now() + kBound);
    if (!got) return "";
    EXPECT_EQ(got->from, tunnel->localEndpoint());
    return buf.substr(0, got->bytes);
  }
};

TEST_F(TunnelTest, CarriesDatagramsBothWaysWithTheirBoundaries) {
  // 1500 bytes is exactly the default datagramLimit, the largest size that must still pass.
  const std::vector<std::string> out{std::string(1, 'a'), std::string(1420, 'b'), std::string(1500, 'c')};
  for (const auto& d : out) fromWireGuard(d);
  for (size_t i = 0; i < out.size(); ++i) {
    // The server counts its received messages from 1, hence the offset from the index.
    auto msg = relay.message(i + 1);
    ASSERT_TRUE(msg) << "message " << i;
    EXPECT_TRUE(msg->binary);
    EXPECT_EQ(msg->data, out[i]);
  }
  const std::vector<std::string> back{std::string(1, 'x'), std::string(1500, 'y'), "handshake response"};
  // All three are sent before any is read, so messages joined or split on the way would fail the
  // comparison below.
  for (const auto& d : back) ASSERT_TRUE(relay.send(d, true));
  for (const auto& d : back) EXPECT_EQ(toWireGuard(), d);
  EXPECT_FALSE(tunnel->isClosed());
}

TEST_F(TunnelTest, DropsWhatIsNotADatagramForWireGuard) {
  // Before WireGuard spoke there is nobody to deliver to.
  ASSERT_TRUE(relay.send("too early", true));
  // Waiting here makes sure the early message has been dropped before "hello" teaches the tunnel
  // an address; otherwise it could still be delivered and arrive first.
  ASSERT_TRUE(waitForLog("nothing came from WireGuard yet"));
  fromWireGuard("hello");
  // The tunnel stores the sender before it forwards the datagram, so once the relay has "hello"
  // the reply address is known.
  ASSERT_TRUE(relay.message(1));
  ASSERT_TRUE(relay.send("a text message", false));
  ASSERT_TRUE(relay.send(std::string(1501, 'L'), true));
  // 61440 bytes is over the datagram limit but under the 65536-byte message limit, so the message
  // is read and dropped and the tunnel stays open.
  ASSERT_TRUE(relay.send(std::string(60 * 1024, 'M'), true));
  ASSERT_TRUE(relay.send("", true));
  ASSERT_TRUE(relay.send("first real one", true));
  // Messages on one WebSocket keep their order, so receiving this one first shows that the four
  // before it were handled and not delivered.
  EXPECT_EQ(toWireGuard(), "first real one");
  EXPECT_FALSE(tunnel->isClosed());
  EXPECT_EQ(log.count("dropped a 1501-byte message"), 1u);
}

TEST_F(TunnelTest, AFarLargerMessageEndsTheTunnel) {
  fromWireGuard("hello");
  ASSERT_TRUE(relay.message(1));
  // 65537 bytes is one over the default messageLimit, so the read itself fails and the pump closes
  // the tunnel instead of skipping the message.
  ASSERT_TRUE(relay.send(std::string(64 * 1024 + 1, 'H'), true));
  ASSERT_TRUE(tunnel->waitClosed(kBound));
  EXPECT_EQ(log.count("[tcp-tunnel] ws read: websocket: protocol error: message too large"), 1u);
}

TEST_F(TunnelTest, RelayGoingAwayClosesTheTunnelAndCloseIsIdempotent) {
  fromWireGuard("hello");
  ASSERT_TRUE(relay.message(1));
  relay.closeConnection();
  ASSERT_TRUE(tunnel->waitClosed(kBound));
  // The pump leaves its loop at the first failed read, so there is one such line.
  EXPECT_EQ(log.count("[tcp-tunnel] ws read:"), 1u);
  // The pump has already closed the tunnel by now, so both calls take the early return.
  tunnel->close();
  tunnel->close();
  EXPECT_TRUE(tunnel->isClosed());
}

TEST(TcpTunnel, WebSocketThatClosesMidFrameEndsTheTunnel) {
  testing::CapturedLog log;
  RelayWsServer relay;
  // This is set before the tunnel dials, so that it applies to the tunnel's connection.
  relay.cutMidFrame(true);
  platform::LinuxUdpNetwork net;
  TcpTunnelSettings settings;
  settings.url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/cv-relay";
  auto t = TcpTunnel::start(Context(), net, settings);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE((*t)->waitClosed(kBound));
  EXPECT_EQ(log.count("[tcp-tunnel] ws read:"), 1u) << ::testing::PrintToString(log.lines());
}

TEST(TcpTunnel, FailedHandshakeIsAnError) {
  platform::LinuxUdpNetwork net;
  TcpTunnelSettings settings;
  settings.url = "ws://127.0.0.1:1/cv-relay";  // nothing listens on port 1
  auto t = TcpTunnel::start(Context(), net, settings);
  ASSERT_FALSE(t);
  // start() passes the dial error on without a prefix of its own, so the WebSocket layer's text is
  // what shows.
  EXPECT_NE(t.error().message().find("websocket: dial"), std::string::npos) << t.error().message();
}

}  // namespace
}  // namespace cv::mesh
