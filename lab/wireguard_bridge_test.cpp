// WireGuard over WebSocket against a real UDP socket standing in for the relay's WireGuard,
// with real WebSocket clients on loopback.
#include "lab/wireguard_bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net/websocket.hpp"
#include "net/websocket_frame.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "testing/raw_conn.hpp"
#include "testing/serving_thread.hpp"

namespace cv::lab {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

// Members are destroyed in reverse order, so the server goes before the bridge its handler calls,
// and the bridge before the network it refers to.
struct WireGuardBridgeTest : ::testing::Test {
  platform::LinuxUdpNetwork network;
  std::unique_ptr<platform::UdpSocket> wireGuard;  // the stand-in
  std::unique_ptr<WireGuardBridge> bridge;
  std::optional<cv::testing::ServingThread> serving;
  // One deadline for all dials of a test, counted from the fixture's construction.
  Context ctx = Context::background().withTimeout(30s);

  void SetUp() override { start(WireGuardBridgeOptions{}); }
  void start(WireGuardBridgeOptions opts) {
    // The old server must be gone before the bridge is replaced, since its handler calls through
    // that pointer. This matters when a test calls start() again after SetUp().
    serving.reset();
    auto wg = network.bind("127.0.0.1", 0);
    ASSERT_TRUE(wg) << wg.error().message();
    wireGuard = std::move(*wg);
    opts.target = "127.0.0.1:" + std::to_string(wireGuard->localPort());
    bridge = std::make_unique<WireGuardBridge>(network, opts);
    auto server = net::Server::listen("127.0.0.1", 0, net::ServerOptions{},
                                      [this](net::Request& req, net::ResponseWriter& w) { bridge->serve(req, w); });
    ASSERT_TRUE(server) << server.error().message();
    serving.emplace(std::move(*server));
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(serving->port()) + std::string(kWireGuardBridgePath); }
  std::unique_ptr<net::WebSocket> dial() {
    auto ws = net::WebSocket::dial(ctx, url());
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? std::move(*ws) : nullptr;
  }
  // The next datagram at the stand-in, with its sender.
  std::optional<platform::UdpReceived> atWireGuard(std::string& bytes, Duration wait = kBound) {
    // Larger than the bridge's 1500-byte default, so an oversize datagram that got through would
    // be seen uncut.
    std::string buf(4096, '\0');
    auto got = wireGuard->receiveFrom(Context::background(), buf, systemClock().now() + wait);
    if (!got) return std::nullopt;
    bytes = buf.substr(0, got->bytes);
    return *got;
  }
  Result<net::WebSocketMessage> readBounded(net::WebSocket& ws) { return ws.read(Context::background().withTimeout(kBound)); }
  // Polls because the count changes on the server's side, some time after the client acts. It
  // waits for an exact count, so it serves for a rise as well as a fall.
  bool sessionsDrainTo(size_t n) {
    for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
      if (bridge->sessions() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(WireGuardBridgeTest, EachBinaryMessageIsOneDatagramBothWaysAndEachSessionHasItsOwnSocket) {
  // Both sessions are open at once, so their sockets exist side by side and must have different
  // ports.
  auto first = dial(), second = dial();
  ASSERT_TRUE(first && second);
  std::string got;
  ASSERT_TRUE(first->write("hello", true));
  ASSERT_TRUE(first->write(std::string(1500, '\x7f'), true));
  auto a = atWireGuard(got);
  ASSERT_TRUE(a);
  EXPECT_EQ(got, "hello");
  auto a2 = atWireGuard(got);
  ASSERT_TRUE(a2);
  EXPECT_EQ(got, std::string(1500, '\x7f'));  // boundaries kept, nothing cut
  // The same sender both times: a session keeps one socket for all its datagrams.
  EXPECT_EQ(a2->from, a->from);

  ASSERT_TRUE(second->write("other", true));
  auto b = atWireGuard(got);
  ASSERT_TRUE(b);
  EXPECT_EQ(got, "other");
  EXPECT_NE(b->from, a->from);

  // Answers go to the session whose socket they were sent to.
  ASSERT_TRUE(wireGuard->sendTo(b->from, std::string("\x00to-second", 10)));
  // The answers are sent to the second session first but read from the first session first, so a
  // mix-up of sessions would show in the contents.
  ASSERT_TRUE(wireGuard->sendTo(a->from, "to-first"));
  auto m1 = readBounded(*first);
  ASSERT_TRUE(m1) << m1.error().message();
  EXPECT_TRUE(m1->binary);
  EXPECT_EQ(m1->data, "to-first");
  auto m2 = readBounded(*second);
  ASSERT_TRUE(m2) << m2.error().message();
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once: 1 zero byte and 9 characters make 10.
  EXPECT_EQ(m2->data, std::string("\x00to-second", 10));
  EXPECT_EQ(bridge->sessions(), 2u);
}

TEST_F(WireGuardBridgeTest, TextEmptyAndOversizeMessagesAreDroppedAndTheSessionGoesOn) {
  auto ws = dial();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->write("text is no datagram", false));
  ASSERT_TRUE(ws->write("", true));
  // One byte over the datagram bound but far below the 64 KiB message limit, so it is dropped and
  // does not end the session.
  ASSERT_TRUE(ws->write(std::string(1501, 'o'), true));
  ASSERT_TRUE(ws->write("kept", true));
  std::string got;
  auto from = atWireGuard(got);
  ASSERT_TRUE(from);
  EXPECT_EQ(got, "kept");  // the first to arrive: the three before it were dropped

  // From WireGuard's side a datagram over 1500 bytes is dropped too.
  ASSERT_TRUE(wireGuard->sendTo(from->from, std::string(1501, 'w')));
  ASSERT_TRUE(wireGuard->sendTo(from->from, "small"));
  auto msg = readBounded(*ws);
  ASSERT_TRUE(msg) << msg.error().message();
  // The 1501-byte datagram was sent first, so reading "small" here shows that it was skipped and
  // that the pump went on.
  EXPECT_EQ(msg->data, "small");
}

TEST_F(WireGuardBridgeTest, AFarLargerMessageEndsTheSession) {
  auto ws = dial();
  ASSERT_TRUE(ws);
  // Seeing the count at 1 first gives the final wait for 0 its meaning: a session was open and
  // then ended.
  ASSERT_TRUE(sessionsDrainTo(1));
  // 64 * 1024 + 1 = 65537 bytes, one over the limit at which reading fails.
  ASSERT_TRUE(ws->write(std::string(WireGuardBridgeOptions{}.maxMessage + 1, 'x'), true));
  auto end = readBounded(*ws);
  ASSERT_FALSE(end);
  // The client learns of the end through a close code, which its read error carries as text.
  EXPECT_NE(end.error().message().find("close 1002"), std::string::npos) << end.error().message();
  EXPECT_TRUE(sessionsDrainTo(0));
}

TEST_F(WireGuardBridgeTest, AClientThatClosesMidFrameEndsItsSessionOnly) {
  auto kept = dial();
  ASSERT_TRUE(kept);
  {
    // A raw connection, because the test has to stop in the middle of a frame; the upgrade is
    // therefore written by hand.
    cv::testing::RawConn raw(serving->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("GET /cv-relay HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_TRUE(raw.readUntil("\r\n\r\n"));
    ASSERT_NE(raw.received().find(" 101 "), std::string::npos) << raw.received();
    // Both sessions must be counted before the cut, or the later wait for 1 could succeed too
    // early.
    ASSERT_TRUE(sessionsDrainTo(2));
    // A masked binary frame announcing 100 bytes, of which 10 arrive.
    ASSERT_TRUE(raw.send(std::string("\x82\xe4\x01\x02\x03\x04", 6) + std::string(10, 'p')));
  }
  // The raw connection went out of scope with 90 of the 100 announced bytes unsent, so only the
  // session of "kept" should remain.
  EXPECT_TRUE(sessionsDrainTo(1));
  ASSERT_TRUE(kept->write("still here", true));
  std::string got;
  ASSERT_TRUE(atWireGuard(got));
  EXPECT_EQ(got, "still here");  // the first to arrive: nothing of the cut frame went on
}

TEST_F(WireGuardBridgeTest, SessionsBeyondTheBoundAreRefused) {
  // Replaces the server from SetUp() with one that has a single slot.
  start(WireGuardBridgeOptions{.maxSessions = 1});
  auto first = dial();
  ASSERT_TRUE(first);
  // Not through dial(), which would record the expected refusal as a test failure.
  auto second = net::WebSocket::dial(ctx, url());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("503"), std::string::npos) << second.error().message();
  first->close();
  // The slot comes back only when serve() returns, after the pump is joined. Dialling right after
  // close() could still be refused.
  ASSERT_TRUE(sessionsDrainTo(0));
  // Shows that the freed slot can be used again.
  EXPECT_TRUE(net::WebSocket::dial(ctx, url()));
}

}  // namespace
}  // namespace cv::lab
