/*
 * Checks sessions from the outside through their public calls. Most tests join a client and a
 * server over an in-memory pipe; the timing tests put one client on a manual clock against a
 * scripted peer, or against a connection that stalls. Frames cross between threads, so a test
 * first waits for a sign that they arrived: a ping's answer, a frame at the peer, or a context
 * that ends. Timing tests likewise wait until a timer is registered before they move the clock.
 */
#include "yamux/session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/manual_clock.hpp"
#include "net/crypto.hpp"
#include "testing/memory_pipe.hpp"
#include "yamux/raw_peer_test_util.hpp"
#include "testing/eventually.hpp"

namespace cv::yamux {
namespace {

using testing::Frame;
using testing::hasFlag;
using testing::RawPeer;

// Without keep-alive the session sends no pings and holds no interval timer, so a silent peer or a
// moved clock ends it only for the reason under test.
Config quiet() {
  Config c;
  c.enableKeepAlive = false;
  return c;
}

// On a manual clock a write that just finished may still hold its time-out timer when a
// test moves time; tests that move time further than the write time-out raise it.
Config quietLongWrites() {
  Config c = quiet();
  c.connectionWriteTimeout = std::chrono::hours(1);
  return c;
}

using cv::testing::eventually;

struct Pair {
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

Pair connectedPair(Config cfg = quiet()) {
  auto pipe = cv::testing::memoryPipe();
  return {Session::client(std::move(pipe.a), cfg), Session::server(std::move(pipe.b), cfg)};
}

// Stops at a failure just as at a normal end, so callers must compare the bytes to notice a stream
// that was cut short.
std::string readToEnd(net::ByteStream& s) {
  std::string out;
  char buf[70000];
  for (;;) {
    auto n = s.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Both sides write before the other has accepted: open() does not wait for the ACK, and the
// initial window already allows data.
TEST(YamuxSession, StreamsBothWaysWithOddAndEvenIds) {
  Context ctx;
  auto p = connectedPair();
  auto c1 = p.client->open(ctx);
  auto s2 = p.server->open(ctx);
  ASSERT_TRUE(c1 && s2);
  EXPECT_EQ((*c1)->id(), 1u);
  EXPECT_EQ((*s2)->id(), 2u);
  ASSERT_TRUE((*c1)->write("from client"));
  ASSERT_TRUE((*s2)->write("from server"));
  auto atServer = p.server->accept(ctx);
  auto atClient = p.client->accept(ctx);
  ASSERT_TRUE(atServer && atClient);
  EXPECT_EQ((*atServer)->id(), 1u);
  EXPECT_EQ((*atClient)->id(), 2u);
  (*c1)->closeWrite();
  (*s2)->closeWrite();
  EXPECT_EQ(readToEnd(**atServer), "from client");
  EXPECT_EQ(readToEnd(**atClient), "from server");
  // Answers on the same streams; both sides finished, the streams leave the tables.
  ASSERT_TRUE((*atServer)->write("answer"));
  (*atServer)->close();
  EXPECT_EQ(readToEnd(**c1), "answer");
  (*c1)->close();
  (*atClient)->close();
  (*s2)->close();
  // The peer's FIN is handled on the receive thread, so the tables may be counted only after these
  // contexts have ended.
  EXPECT_TRUE((*c1)->done().waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE((*s2)->done().waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(p.client->numStreams(), 0u);
  EXPECT_EQ(p.server->numStreams(), 0u);
}

// Many streams at once, each far beyond the window, both directions: byte-exact only if
// window updates, frame splitting and the per-stream buffers are right.
TEST(YamuxSession, LargeTransfersOnConcurrentStreamsArriveWhole) {
  Context ctx;
  auto p = connectedPair();
  constexpr int kStreams = 6;
  const std::string body = [] {
    // 1048593 bytes, 17 more than a mebibyte, so the last piece is a short one. Random content
    // makes a lost, repeated or swapped piece show up in the comparison.
    std::string b = net::randomBytes(1024 * 1024 + 17);
    return b;
  }();
  std::vector<std::thread> servers;
  for (int i = 0; i < kStreams; ++i) {
    servers.emplace_back([&] {
      // Any of these threads may get any stream; that is fine because all clients send the same
      // body.
      auto s = p.server->accept(ctx);
      if (!s) return;
      std::string got = readToEnd(**s);  // echo what came, after it all came
      (void)(*s)->write(got);
      (*s)->close();
    });
  }
  std::vector<std::thread> clients;
  std::atomic<int> exact{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&] {
      auto s = p.client->open(ctx);
      if (!s) return;
      // Writes on its own thread, so that this one is already reading while window updates still
      // let the body out piece by piece.
      std::thread writer([&] {
        (void)(*s)->write(body);
        (*s)->closeWrite();
      });
      std::string back = readToEnd(**s);
      writer.join();
      if (back == body) ++exact;
    });
  }
  for (auto& t : clients) t.join();
  for (auto& t : servers) t.join();
  EXPECT_EQ(exact.load(), kStreams);
}

// Two ways to give up a stream with unread data, reset() and close(), must look the same to the
// peer: a reset.
TEST(YamuxSession, ResetAndUnreadCloseReachThePeerAsReset) {
  Context ctx;
  auto p = connectedPair();
  for (bool byReset : {true, false}) {
    auto mine = p.client->open(ctx);
    ASSERT_TRUE(mine);
    ASSERT_TRUE((*mine)->write("x"));
    auto theirs = p.server->accept(ctx);
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(p.server->ping(ctx));  // "x" has arrived too
    ASSERT_TRUE((*theirs)->write("never read"));
    // A ping answered after the data proves the data sits unread at our end.
    ASSERT_TRUE(p.client->ping(ctx));
    if (byReset) (*mine)->reset();
    else (*mine)->close();
    // The RST is still travelling when the call returns; without this wait the reads below could
    // run before it arrives.
    ASSERT_TRUE((*theirs)->done().waitFor(std::chrono::seconds(10))) << byReset;
    char buf[16];
    auto r = (*theirs)->read(buf, sizeof buf);  // what arrived before the reset
    ASSERT_TRUE(r && *r == 1) << byReset;
    // The one byte "x" that came before the reset was still delivered; only now does the reset
    // show.
    r = (*theirs)->read(buf, sizeof buf);
    ASSERT_FALSE(r) << byReset;
    EXPECT_TRUE(r.error().is(errStreamReset())) << r.error().message();
    EXPECT_FALSE((*theirs)->write("more"));
  }
}

// ctx is never cancelled, so only the end of the session can free the two threads. The server
// closes, the pipe ends, and the client's receive thread fails its streams and wakes accept(). The
// result is the same if a thread gets to its call only after that.
TEST(YamuxSession, CloseEndsEveryStreamAndBlockedCalls) {
  Context ctx;
  auto p = connectedPair();
  auto s = p.client->open(ctx);
  ASSERT_TRUE(s);
  std::thread blockedAccept([&] {
    auto a = p.client->accept(ctx);
    EXPECT_FALSE(a);
  });
  std::thread blockedRead([&] {
    char buf[4];
    EXPECT_FALSE((*s)->read(buf, sizeof buf));
  });
  p.server->close();
  blockedAccept.join();
  blockedRead.join();
  EXPECT_TRUE(p.client->done().waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(p.server->closeError().is(errSessionShutdown()));
  EXPECT_FALSE(p.client->open(ctx));
}

TEST(YamuxSession, GoAwayRefusesNewStreamsAndKeepsOldOnes) {
  Context ctx;
  auto p = connectedPair();
  auto before = p.client->open(ctx);
  ASSERT_TRUE(before);
  auto accepted = p.server->accept(ctx);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(p.server->goAway());
  // The GoAway is in flight; a ping after it proves it arrived.
  ASSERT_TRUE(p.client->ping(ctx));
  // Without the ping before it, this open could overtake the GoAway and succeed.
  auto after = p.client->open(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(errRemoteGoAway()));
  ASSERT_TRUE((*before)->write("still"));
  (*before)->closeWrite();
  EXPECT_EQ(readToEnd(**accepted), "still");
}

TEST(YamuxSession, AcceptAndOpenEndWithTheirContext) {
  auto p = connectedPair();
  Context ctx;
  // The cancel may come before accept() waits or while it does; both must return the context's
  // error.
  std::thread canceller([&] { ctx.cancel(); });
  auto a = p.server->accept(ctx);
  canceller.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(errCanceled()));
}

// --- timing rules, on a manual clock against a peer that says nothing ---

struct Silent {
  ManualClock clock;
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
  explicit Silent(Config cfg) {
    cfg.clock = &clock;
    auto pipe = cv::testing::memoryPipe();
    session = Session::client(std::move(pipe.a), cfg);
    peer = std::make_unique<RawPeer>(std::move(pipe.b));
  }
};

// On the manual clock the first ping goes out at 30 seconds and is answered, the second at 60 is
// not, and the session ends at 70.
TEST(YamuxSession, KeepAliveWithoutAnswerEndsTheSession) {
  Config cfg;
  cfg.keepAliveInterval = std::chrono::seconds(30);
  cfg.connectionWriteTimeout = std::chrono::seconds(10);
  Silent t(cfg);
  // The keep-alive thread sets its timer on its own time; moving the clock before that would start
  // the interval late and no ping would come.
  ASSERT_TRUE(t.clock.waitForTimerDue(std::chrono::seconds(30)));
  t.clock.advance(std::chrono::seconds(30));
  auto ping = t.peer->next([](const Frame& f) { return f.header.type == FrameType::Ping && f.header.has(kFlagSyn); });
  ASSERT_TRUE(ping);
  // Answered: the session lives on, and pings again a period later.
  ASSERT_TRUE(t.peer->send(Header{.type = FrameType::Ping, .flags = kFlagAck, .length = ping->header.length}));
  ASSERT_TRUE(t.clock.waitForTimerDue(std::chrono::seconds(30)));
  EXPECT_FALSE(t.session->isClosed());
  t.clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(t.peer->next([](const Frame& f) { return f.header.type == FrameType::Ping; }));
  // Not answered: the write time-out later the session is over. (Only the ping's own
  // deadline waits once the ping's write has returned.)
  ASSERT_TRUE(eventually([&] { return t.clock.pendingTimers() == 1; }));
  t.clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(t.session->done().waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(t.session->closeError().is(errKeepAliveFailed())) << t.session->closeError().message();
  EXPECT_TRUE(t.peer->waitEnded());
}

TEST(YamuxSession, StreamNeverAcknowledgedEndsTheSession) {
  // With the usual write time-out, the long jump of the clock could end the session for a slow
  // write instead of the missing ACK.
  Config cfg = quietLongWrites();
  Silent t(cfg);
  Context ctx;
  auto s = t.session->open(ctx);
  ASSERT_TRUE(s);
  auto syn = t.peer->next(hasFlag(1, kFlagSyn));
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->header.type, FrameType::WindowUpdate);
  // Stops one second short to show that the session lives until the full time-out; the next step
  // reaches it exactly.
  t.clock.advance(kDefaultStreamOpenTimeout - std::chrono::seconds(1));
  EXPECT_FALSE(t.session->isClosed());
  t.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(t.session->done().waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(t.session->closeError().message(), "yamux: stream open timed out");
}

TEST(YamuxSession, PeerThatNeverFinishesIsResetAfterTheCloseTimeout) {
  Config cfg = quietLongWrites();
  Silent t(cfg);
  ASSERT_TRUE(t.peer->send(Header{.type = FrameType::WindowUpdate, .flags = kFlagSyn, .streamId = 2}));
  Context ctx;
  auto s = t.session->accept(ctx);
  ASSERT_TRUE(s);
  ASSERT_TRUE(t.peer->next(hasFlag(2, kFlagAck)));
  (*s)->close();
  ASSERT_TRUE(t.peer->next(hasFlag(2, kFlagFin)));
  // Our FIN closes only our half, so the stream keeps its place in the table until the peer's FIN
  // or the close timer.
  EXPECT_EQ(t.session->numStreams(), 1u);  // waiting for the peer's FIN
  ASSERT_TRUE(t.clock.waitForTimerDue(kDefaultStreamCloseTimeout));
  t.clock.advance(kDefaultStreamCloseTimeout);
  ASSERT_TRUE(t.peer->next(hasFlag(2, kFlagRst)));
  EXPECT_EQ(t.session->numStreams(), 0u);
  // Unlike an open that is never acknowledged, a close that is never answered costs only the one
  // stream.
  EXPECT_FALSE(t.session->isClosed());
}

// A connection whose writes never return (a peer that stopped reading).
class StalledConn final : public net::ByteStream {
 public:
  Result<size_t> read(char*, size_t) override {
    // The context serves as a latch: close() cancels it and so frees the blocked read and write,
    // which both report failure.
    closed_.wait();
    return fail("closed");
  }
  Status write(std::string_view) override {
    closed_.wait();
    return fail("closed");
  }
  void close() override { closed_.cancel(); }

 private:
  Context closed_;
};

// The SYN may be stuck in the send thread while this writer waits for writeMu_, or the writer may
// have taken the SYN along with its data. Either way one write blocks, its timer closes the
// connection after 30 seconds, and the writer fails.
TEST(YamuxSession, BlockedWriteEndsTheSessionAfterTheWriteTimeout) {
  ManualClock clock;
  Config cfg = quiet();
  cfg.clock = &clock;
  cfg.connectionWriteTimeout = std::chrono::seconds(30);
  auto session = Session::client(std::make_unique<StalledConn>(), cfg);
  Context ctx;
  auto s = session->open(ctx);
  ASSERT_TRUE(s);
  std::thread writer([&] { EXPECT_FALSE((*s)->write("stuck")); });
  ASSERT_TRUE(clock.waitForTimerDue(std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(30));
  writer.join();
  ASSERT_TRUE(session->done().waitFor(std::chrono::seconds(10)));
  // The failed write also calls shutdown(), but the timer came first and its reason stays.
  EXPECT_TRUE(session->closeError().is(errWriteTimeout())) << session->closeError().message();
}

}  // namespace
}  // namespace cv::yamux
