// Interoperability with hashicorp/yamux (the Go peer in testing/yamux_peer): the device
// side against its server role behind a gorilla WebSocket endpoint, and our server role
// against its client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/manual_clock.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/serving_thread.hpp"
#include "ai/tunnel/dial_loop.hpp"
#include "ai/tunnel/go_peer_test_util.hpp"
#include "ai/tunnel/tunnel_test_util.hpp"
#include "yamux/session.hpp"

namespace cv::tunnel {
namespace {

using cv::testing::FakeHttpServer;
using cv::testing::Reply;

// A macro and not a function, because GTEST_SKIP returns from the function it is written in. Used
// in SetUp, it also keeps the test body from running.
#define SKIP_WITHOUT_GO()                                       \
  if (auto why = testing::goPeerMissing()) GTEST_SKIP() << *why

// The low byte of i * 31 repeats every 256 bytes, so the block number i >> 9 is mixed in to tell
// 512-byte blocks apart: with seed 0, byte 0 is 0 and byte 512 is 0 ^ 1 = 1. Lost or swapped
// blocks then show up in a comparison, and the seed tells one stream's body from another's.
std::string patternBody(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) ^ (i >> 9));
  return s;
}

// The device's tunnel to the Go endpoint, kept by dialLoop on a manual clock.
struct DeviceTunnel {
  ManualClock clock;
  Context ctx;
  // Guards `lines`, which the loop's thread appends to while the test thread searches it.
  std::mutex mu;
  std::condition_variable logged;
  std::vector<std::string> lines;
  std::thread loop;

  DeviceTunnel(const std::string& url, Resolver resolver) {
    DialLoopOptions o;
    o.clock = &clock;
    // Started in the constructor's body, when every member the thread uses has been constructed.
    // The options are copied into the thread, but they point at this object's clock.
    loop = std::thread([this, url, resolver, o] {
      dialLoop(ctx, url, "device-token", "device-7", resolver,
               [this](std::string_view l) {
                 std::lock_guard lock(mu);
                 lines.emplace_back(l);
                 logged.notify_all();
               },
               o);
    });
  }
  ~DeviceTunnel() {
    // The cancel has to come before the join, which would otherwise wait on a loop that keeps
    // redialling.
    ctx.cancel();
    loop.join();
  }
  bool waitLine(std::string_view prefix) {
    std::unique_lock lock(mu);
    // The 20 seconds are real time, not the manual clock's. All lines logged so far are searched
    // and none are consumed, so a line that came before the call counts, and a second wait for the
    // same prefix returns at once.
    return logged.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& l : lines)
        if (l.starts_with(prefix)) return true;
      return false;
    });
  }
};

class GoTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_GO();
    peer = std::make_unique<testing::GoEndpoint>();
    // A fatal failure in SetUp also keeps the test body from running, so tests can use `peer`
    // unchecked.
    ASSERT_TRUE(peer->error.empty()) << peer->error;
  }
  // Talks to the Go endpoint directly; a "/proxy/..." path is what sends the request on through
  // the device's tunnel. A result with a value means only that some reply came, whatever its
  // status.
  Result<net::Client::Full> call(const std::string& method, const std::string& path, std::string body = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = peer->url(path);
    req.body = std::move(body);
    return client.fetch(Context().withTimeout(std::chrono::seconds(30)), std::move(req));
  }
  // The count includes connections that have since dropped: after one drop and a reconnect, the
  // tests wait for 2. A failed assertion leaves only this helper, and the calling test goes on.
  void waitConnected(int n) {
    auto r = call("GET", "/wait?connected=" + std::to_string(n));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  }
  std::unique_ptr<testing::GoEndpoint> peer;
  net::Client client;
};

TEST_F(GoTunnel, ConcurrentRequestsBeyondTheWindowComeBackByteExact) {
  FakeHttpServer target;
  target.on("POST", "/echo", [](net::Request& req, net::ResponseWriter& w) {
    char buf[32 * 1024];
    for (;;) {
      auto n = req.body->read(buf, sizeof buf);
      if (!n || *n == 0) return;
      if (!w.write(std::string_view(buf, *n))) return;
    }
  });
  // Declared after the target, so it is destroyed first and the dial loop has stopped before the
  // target goes away.
  DeviceTunnel device(peer->tunnelUrl(), testing::fixedTarget(target.url()));
  waitConnected(1);
  constexpr int kRequests = 32;
  // The callers count exact matches instead of asserting, and the test thread checks the total
  // once they are joined.
  std::atomic<int> exact{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i) {
    callers.emplace_back([&, i] {
      // Sizes run from an empty body for i = 0 to 31 * 68608 + 31 = 2126879 bytes for i = 31. From
      // i = 4 (274436 bytes) on they exceed yamux's initial 256 KiB window, so those transfers
      // depend on window updates.
      std::string body = patternBody(static_cast<size_t>(i) * 67 * 1024 + i, i);
      auto r = call("POST", "/proxy/echo", body);
      if (r && r->status == 200 && r->body == body) ++exact;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(exact.load(), kRequests);
  auto state = call("GET", "/state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("\"auth\":\"Bearer device-token\""), std::string::npos) << state->body;
  EXPECT_NE(state->body.find("\"device\":\"device-7\""), std::string::npos) << state->body;
}

TEST_F(GoTunnel, StreamedReplyIsRelayedAsItComes) {
  FakeHttpServer target;
  target.on("GET", "/events",
            Reply(200).header("Content-Type", "text/event-stream").chunk("data: one\n\n").stall().chunk("data: two\n\n"));
  DeviceTunnel device(peer->tunnelUrl(), testing::fixedTarget(target.url()));
  waitConnected(1);
  net::ClientRequest req;
  req.url = peer->url("/proxy/events");
  auto reply = client.send(Context().withTimeout(std::chrono::seconds(30)), std::move(req));
  ASSERT_TRUE(reply) << reply.error().message();
  std::string first;
  char buf[64];
  // 11 is the length of the first event, which may arrive in several reads. A relay that held data
  // back until the reply's end would get stuck here, because the target does not finish before
  // release().
  while (first.size() < 11) {
    auto n = (*reply)->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    first.append(buf, *n);
  }
  EXPECT_EQ(first, "data: one\n\n");  // while the target still holds the second event
  target.release();
  auto rest = (*reply)->readAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "data: two\n\n");
}

// Refused, then accepted with text messages in the stream, dropped, reconnected; GoAway
// and pings from the endpoint.
TEST_F(GoTunnel, RefusalTextDropGoAwayAndPing) {
  FakeHttpServer target;
  target.on("GET", "/v1/models", Reply(200).body("models"));
  // Set before the device exists, so that its very first dial is refused.
  ASSERT_TRUE(call("POST", "/script?refuse=403"));
  DeviceTunnel device(peer->tunnelUrl(), testing::fixedTarget(target.url()));
  ASSERT_TRUE(device.waitLine("[tunnel] dial rejected (HTTP 403) — retrying in 1m0s"));
  ASSERT_TRUE(call("POST", "/script?refuse=0&text=1"));
  // Waiting for the timer first makes sure the loop has begun its 60 second pause; an advance made
  // earlier could pass before there was a timer to fire.
  ASSERT_TRUE(device.clock.waitForTimerDue(std::chrono::seconds(60)));
  device.clock.advance(std::chrono::seconds(60));
  waitConnected(1);
  for (int i = 0; i < 3; ++i) {
    auto r = call("GET", "/proxy/v1/models");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "models");
  }
  ASSERT_TRUE(call("POST", "/drop"));
  ASSERT_TRUE(device.waitLine("[tunnel] disconnected: "));
  // After a connection that had worked, the retry is due in 1 second, not the 60 that followed the
  // refusal.
  ASSERT_TRUE(device.clock.waitForTimerDue(std::chrono::seconds(1)));
  device.clock.advance(std::chrono::seconds(1));
  waitConnected(2);
  // The ping and the proxied request after this show that a GoAway leaves the existing session
  // usable.
  ASSERT_TRUE(call("POST", "/goaway"));
  auto ping = call("GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200) << ping->body;
  auto r = call("GET", "/proxy/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "models");
}

// An endpoint that closes its stream once the head arrived: the device cancels the local
// request instead of writing into a window nobody reads.
TEST_F(GoTunnel, AbandonedStreamCancelsTheLocalRequest) {
  FakeHttpServer target;
  std::atomic<bool> cancelled{false};
  target.on("GET", "/slow", [&](net::Request& req, net::ResponseWriter& w) {
    // Head and first bytes are flushed before the wait, so the endpoint has a head to react to
    // while the local request is still running.
    w.writeHeader(200);
    (void)w.write("head");
    (void)w.flush();
    if (req.ctx.waitFor(std::chrono::seconds(20))) cancelled = true;
  });
  DeviceTunnel device(peer->tunnelUrl(), testing::fixedTarget(target.url()));
  waitConnected(1);
  auto r = call("POST", "/abandon/slow");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "200");
  // Cancellation reaches the handler some time after the endpoint's answer, so it is polled for at
  // most about 1000 * 10 ms = 10 seconds, and the loop ends as soon as the flag is set.
  for (int i = 0; i < 1000 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cancelled.load());
}

// Our server role with hashicorp's client: streams each side opens, beyond the window.
TEST(GoYamux, ServerRoleAgainstTheGoClient) {
  SKIP_WITHOUT_GO();
  std::atomic<int> echoedForPeer{0};
  std::atomic<int> exactFromPeer{0};
  auto server = net::Server::listen("127.0.0.1", 0, {}, [&](net::Request& req, net::ResponseWriter& w) {
    auto conn = w.takeOver();
    if (!conn) return;
    yamux::Config cfg;
    cfg.enableKeepAlive = false;
    auto session = yamux::Session::server(std::move(*conn), cfg);
    std::vector<std::thread> work;
    // Eight streams are accepted before the four below are opened, and the totals at the end
    // expect exactly these numbers. A failed accept or open ends its loop early and shows up there
    // as a count that is too low.
    for (int i = 0; i < 8; ++i) {
      auto s = session->accept(req.ctx);
      if (!s) break;
      work.emplace_back([&, s = std::shared_ptr<yamux::Stream>(std::move(*s))] {
        // Echoed as it comes: the peer reads the echo before it closes its side.
        char buf[65536];
        for (;;) {
          auto n = s->read(buf, sizeof buf);
          if (!n) return;
          // Zero bytes means the peer finished its side in order, and only that path reaches the
          // counter; a read or write error returns without counting.
          if (*n == 0) break;
          if (!s->write(std::string_view(buf, *n))) return;
        }
        ++echoedForPeer;
        s->close();
      });
    }
    for (int i = 0; i < 4; ++i) {
      auto s = session->open(req.ctx);
      if (!s) break;
      work.emplace_back([&, i, s = std::shared_ptr<yamux::Stream>(std::move(*s))] {
        std::string body = patternBody(700 * 1024 + i, i);
        // Written on a thread of its own because the body, 716800 + i bytes, is larger than the
        // initial window. If the whole body were written before any echo was read, both directions
        // could fill up and each side would wait for the other.
        std::thread writer([&] {
          (void)s->write(body);
          // Closes only the sending direction, so the peer sees the end of the body while the rest
          // of the echo can still be read.
          s->closeWrite();
        });
        std::string back;
        char buf[65536];
        for (;;) {
          auto n = s->read(buf, sizeof buf);
          if (!n || *n == 0) break;
          back.append(buf, *n);
        }
        // The writer borrows `body` and `s`, so it has to finish before either goes out of scope.
        writer.join();
        if (back == body) ++exactFromPeer;
        s->close();
      });
    }
    // The tasks are joined before the session closes, since closing it earlier would cut off
    // streams still echoing.
    for (auto& t : work) t.join();
    session->close();
  });
  ASSERT_TRUE(server);
  cv::testing::ServingThread serving(std::move(*server));
  platform::LinuxProcessRunner runner;
  auto ran = runner.run(Context().withTimeout(std::chrono::seconds(60)),
                        {.argv = {CV_YAMUX_PEER, "client", "127.0.0.1:" + std::to_string(serving.port())}});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->success()) << ran->output;
  EXPECT_NE(ran->output.find("\"kind\":\"opened\""), std::string::npos) << ran->output;
  EXPECT_NE(ran->output.find("\"kind\":\"accepted\""), std::string::npos) << ran->output;
  serving.server->close();  // waits for the handler
  EXPECT_EQ(echoedForPeer.load(), 8);
  EXPECT_EQ(exactFromPeer.load(), 4);
}

}  // namespace
}  // namespace cv::tunnel
