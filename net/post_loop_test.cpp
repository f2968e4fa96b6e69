// The fire-and-forget sender against real servers on loopback: what arrives, over how many
// connections, and how it gives a stalled or vanished server up.
#include "net/post_loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "net/live_server_test_util.hpp"
#include "net/script_server_test_util.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testserver::LiveServer;

constexpr auto kWait = 10s;  // the longest any single step of a test waits

// A server that writes down each POST's body, bearer and client address.
struct Recorder {
  // The server is the last member, so the lock and the lists exist before its first request can
  // reach serve().
  explicit Recorder(ServerOptions opts = {})
      : server([this](Request& req, ResponseWriter& w) { serve(req, w); }, std::move(opts)) {}

  // Runs on the server's side for each request: notes it under the lock, then answers. While stall
  // is set the handler parks after noting the record, and the wait gives up mu so that other
  // requests can still be noted.
  void serve(Request& req, ResponseWriter& w) {
    auto body = readAll(*req.body);
    {
      std::unique_lock lock(mu);
      // A body that cannot be read still counts, as an empty one, so waitFor sees the request.
      bodies.push_back(body ? *body : "");
      bearers.insert(req.headers.get("Authorization"));
      // The address includes the client's port, so each connection leaves its own entry.
      clients.insert(req.remoteAddr);
      changed.notify_all();
      if (stall) changed.wait(lock, [&] { return !stall; });
    }
    w.headers().set("Content-Type", "application/json");
    (void)w.write("{}");
  }
  void release() {
    std::lock_guard lock(mu);
    stall = false;
    changed.notify_all();
  }
  // True once n requests were noted, false after kWait. Noting comes before the reply, so this
  // does not mean the replies went out.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return bodies.size() >= n; });
  }
  std::string url(bool tls) const { return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/api/records"; }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> bodies;
  std::set<std::string> bearers;
  std::set<std::string> clients;
  bool stall = false;
  LiveServer server;  // last: stops before the rest goes
};

ClientRequest record(const std::string& url, const std::string& body) {
  ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.set("Authorization", "Bearer device-token");
  r.headers.set("Content-Type", "application/json");
  r.body = body;
  return r;
}

// Polls until nothing is queued or in flight. Failed requests leave pending too, so callers check
// completed and failed separately.
bool waitIdle(PostLoop& loop) {
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    if (loop.stats().pending == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Over plain TCP or TLS; with rounds paced (the default) or a round per event.
class PostLoopOver : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// One after another the records share one connection; a burst opens at most one per slot.
TEST_P(PostLoopOver, EveryRecordArrivesOnceOverKeptConnections) {
  const auto [tls, paced] = GetParam();
  auto cert = testpeer::makeTestCert({"127.0.0.1"});
  ServerOptions so;
  if (tls) so.tls = TlsIdentity{cert.certPem, cert.keyPem};
  Recorder server(so);
  PostLoopOptions po;
  po.maxPending = 8;
  // The server shows this certificate, so the https runs need it as a root; plain runs have no use
  // for it.
  po.extraRootsPem = cert.certPem;
  if (!paced) po.roundEvery = Duration::zero();
  auto loop = PostLoop::start(po);
  ASSERT_TRUE(loop) << loop.error().message();

  // Waiting for idle before the next post leaves the kept connection free to be reused, hence
  // exactly one connection afterwards.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE((*loop)->post(record(server.url(tls), "{\"n\":" + std::to_string(i) + "}")));
    ASSERT_TRUE(waitIdle(**loop));
  }
  EXPECT_EQ((*loop)->stats().connections, 1u) << "records one after another share one connection";

  size_t sent = 10;
  // Each burst fills all 8 slots, so the next one can only be queued after waitIdle. With the
  // first 10 records, sent ends at 10 + 5 * 8 = 50.
  for (int burst = 0; burst < 5; ++burst) {
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE((*loop)->post(record(server.url(tls), "{\"n\":" + std::to_string(sent++) + "}")));
    ASSERT_TRUE(waitIdle(**loop));
  }
  ASSERT_TRUE(server.waitFor(sent));
  auto stats = (*loop)->stats();
  EXPECT_EQ(stats.completed, sent);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_LE(stats.connections, 8u) << "no more connections than requests in flight";
  std::lock_guard lock(server.mu);
  // Every body carries its own number, 0 to 49, so a lost record would leave the set smaller than
  // sent.
  std::set<std::string> unique(server.bodies.begin(), server.bodies.end());
  EXPECT_EQ(unique.size(), sent) << "each record arrived exactly once";
  EXPECT_EQ(server.bearers, std::set<std::string>{"Bearer device-token"});
  EXPECT_EQ(server.clients.size(), stats.connections);
}

// Two booleans make four runs, named for example TlsPaced or PlainEveryEvent.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, PostLoopOver, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Tls" : "Plain") +
                                  (std::get<1>(info.param) ? "Paced" : "EveryEvent");
                         });

TEST(PostLoop, AStalledServerIsGivenUpAtTheTimeLimitAndFreesTheSlots) {
  Recorder server;
  // Set before any request exists, so no handler can be reading it yet and the lock is not needed.
  server.stall = true;
  PostLoopOptions po;
  po.maxPending = 3;
  po.timeout = 300ms;
  auto loop = PostLoop::start(po);
  ASSERT_TRUE(loop);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*loop)->post(record(server.url(false), "{}")));
  // The stalled requests hold their slots until the 300ms limit, so this post must come before
  // that to be refused.
  EXPECT_FALSE((*loop)->post(record(server.url(false), "{}"))) << "every slot is taken";
  ASSERT_TRUE(waitIdle(**loop));
  EXPECT_EQ((*loop)->stats().failed, 3u);
  // Lets the parked handlers return and keeps the next one from parking; without it the record
  // below would time out as well.
  server.release();
  EXPECT_TRUE((*loop)->post(record(server.url(false), "{\"after\":true}")));
  ASSERT_TRUE(waitIdle(**loop));
  EXPECT_EQ((*loop)->stats().completed, 1u);
}

// The server ends kept connections when they idle: the next record still arrives, on a
// new connection.
TEST(PostLoop, AKeptConnectionTheServerClosedIsNotALostRecord) {
  ServerOptions so;
  // Well under the 200ms pause below, so the connection has gone before each following post. Three
  // records therefore need three connections.
  so.idleTimeout = 50ms;
  Recorder server(so);
  auto loop = PostLoop::start();
  ASSERT_TRUE(loop);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*loop)->post(record(server.url(false), "{\"n\":" + std::to_string(i) + "}")));
    ASSERT_TRUE(waitIdle(**loop));
    std::this_thread::sleep_for(200ms);  // the server closes the idle connection meanwhile
  }
  ASSERT_TRUE(server.waitFor(3));
  auto stats = (*loop)->stats();
  EXPECT_EQ(stats.completed, 3u);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(stats.connections, 3u);
}

// Refusals by post() take no slot and are not counted as failed; only the last request, accepted
// and then unable to connect, makes failed 1.
TEST(PostLoop, WhatCannotBeSentIsRefusedOrCountedAsFailed) {
  auto loop = PostLoop::start();
  ASSERT_TRUE(loop);
  EXPECT_FALSE((*loop)->post(record("ftp://127.0.0.1/x", "{}")));
  EXPECT_FALSE((*loop)->post(record("not a url", "{}")));
  ClientRequest streamed = record("http://127.0.0.1:1/x", "");
  StringReader reader("{}");
  streamed.bodyReader = &reader;
  EXPECT_FALSE((*loop)->post(streamed)) << "a body reader cannot be read on the loop";

  int closedPort = 0;
  {
    // Takes a port from a server that is stopped at the end of the block, so that nothing listens
    // there when the request is sent.
    Recorder gone;
    closedPort = gone.server.port();
  }
  EXPECT_TRUE((*loop)->post(record("http://127.0.0.1:" + std::to_string(closedPort) + "/x", "{}")));
  ASSERT_TRUE(waitIdle(**loop));
  EXPECT_EQ((*loop)->stats().failed, 1u);
}

}  // namespace
}  // namespace cv::net
