#include "storage/replicate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <thread>

#include "base/files.hpp"
#include "net/crypto.hpp"
#include "testing/captured_log.hpp"
#include "storage/test_node.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/eventually.hpp"

namespace cv::storage {
namespace {

using hosted::AuthLatch;
using hosted::errAuthExpired;
using testing::FakeControlServer;
using testing::FakeHttpServer;
using testing::Reply;

// A fake peer over HTTPS with its own self-signed certificate.
FakeHttpServer::Options tlsPeer() {
  FakeHttpServer::Options o;
  o.tls = true;
  return o;
}

constexpr const char* kPeers = "/api/storage-servers";

using cv::testing::eventually;

net::Headers rawHeaders(const std::string& hash) {
  net::Headers h;
  h.set("X-CV-SHA256", hash);
  return h;
}

// Two real nodes of one user, listed to each other by the fake control server.
class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestNode* n : {&a, &b}) {
      n->cfg.peerProvider =
          std::make_shared<ControlPlanePeerProvider>(control.url(), kDeviceToken, std::make_shared<net::Client>(), latch);
      n->cfg.statusReporter = std::make_shared<RecordingReporter>();
      n->cfg.pushMaxBytes = 1000;
      ASSERT_TRUE(n->start());
      // The heartbeat and the first pull cycle are done once both wait for their next tick.
      ASSERT_TRUE(n->clock.waitForTimers(2));
    }
    list({{"dev-a", a.url(), a.server->certFingerprint()}, {"dev-b", b.url(), b.server->certFingerprint()}});
  }
  void list(const std::vector<StoragePeer>& peers) {
    Json servers = Json::array();
    for (const auto& p : peers) {
      servers.push_back({{"device_id", p.deviceId}, {"mesh_url", p.baseUrl}, {"cert_sha256", p.certSha256}});
    }
    control.replyJson("GET", kPeers, 200, {{"servers", servers}});
  }
  size_t peerListCalls() { return control.requests("GET", kPeers).size(); }
  bool holds(TestNode& n, const std::string& hash) { return n.call("GET", "/v1/blobs/" + hash).status == 200; }

  FakeControlServer control;
  AuthLatch latch;
  testing::CapturedLog log;
  TestNode a{"dev-a"}, b{"dev-b"};
};

TEST_F(TwoNodes, PushSmallBlobsPullLargeOnesAndNeverPushBack) {
  std::string small = "small blob";
  std::string smallHash = net::sha256Hex(small);
  ASSERT_EQ(a.call("POST", "/v1/blobs", rawHeaders(smallHash), small).status, 200);
  a.server->replicator()->waitForPushes();
  EXPECT_TRUE(holds(b, smallHash));
  EXPECT_EQ(log.count("[replicate] pushed " + smallHash.substr(0, 8) + " → dev-b"), 1u);
  // B recorded it as a replica and does not send it back.
  size_t calls = peerListCalls();
  b.server->replicator()->waitForPushes();
  EXPECT_EQ(peerListCalls(), calls);

  std::string large(5000, 'L');
  std::string largeHash = net::sha256Hex(large);
  ASSERT_EQ(b.call("POST", "/v1/blobs", rawHeaders(largeHash), large).status, 200);
  b.server->replicator()->waitForPushes();
  EXPECT_EQ(peerListCalls(), calls);  // above the push limit: left to the pulls
  EXPECT_FALSE(holds(a, largeHash));

  // A's next pull cycle fetches it.
  a.clock.advance(std::chrono::minutes(5));
  EXPECT_TRUE(eventually([&] { return holds(a, largeHash); }));
  EXPECT_TRUE(eventually([&] { return log.count("[replicate] pulled 1 blobs from dev-b") == 1; }));
  EXPECT_EQ(a.call("GET", "/v1/blobs/" + largeHash).body, large);
}

TEST_F(TwoNodes, APeerListedWithAnotherFingerprintGetsNoRequest) {
  FakeHttpServer evil(tlsPeer());
  evil.on("", "/v1/check", Reply(200).body(R"({"missing":null})"));
  list({{"dev-a", a.url(), a.server->certFingerprint()}, {"dev-evil", evil.url(), b.server->certFingerprint()}});

  std::string content = "for the right peer only";
  ASSERT_EQ(a.call("POST", "/v1/blobs", rawHeaders(net::sha256Hex(content)), content).status, 200);
  a.server->replicator()->waitForPushes();
  auto pull = a.server->replicator()->pullFrom(Context(), PeerClient({"dev-evil", evil.url(), b.server->certFingerprint()}, kDeviceToken));
  ASSERT_FALSE(pull);
  EXPECT_NE(pull.error().message().find("cert pin mismatch: expected " + b.server->certFingerprint()),
            std::string::npos)
      << pull.error().message();
  EXPECT_EQ(log.count("push " + net::sha256Hex(content).substr(0, 8) + " → dev-evil: check: cert pin mismatch"), 1u);
  EXPECT_TRUE(evil.requests().empty());
}

// A node's store, index and quota ledger without its server, for a replicator of its own.
class NodeParts {
 public:
  explicit NodeParts(Clock& clock = systemClock()) : clock_(clock) {}
  Status open() {
    auto st = Store::open(root.path());
    if (!st) return fail(st.error());
    store = std::move(*st);
    auto ix = Index::open(root.path(), clock_);
    if (!ix) return fail(ix.error());
    index = std::move(*ix);
    sys.setFreeBytes(int64_t(1) << 40);
    ledger = std::make_unique<QuotaLedger>(*index, sys, root.path(), 0);
    return ok();
  }
  // Device "dev-a" of the owner over these parts, asking `peers` for its peers.
  ReplicatorConfig config(std::shared_ptr<PeerProvider> peers) const {
    ReplicatorConfig rc;
    rc.userId = kOwner;
    rc.deviceId = "dev-a";
    rc.store = store.get();
    rc.index = index.get();
    rc.ledger = ledger.get();
    rc.peers = std::move(peers);
    rc.clock = &clock_;
    return rc;
  }

  TestRoot root;
  platform::FakeSysInfo sys;
  std::unique_ptr<Store> store;
  std::unique_ptr<Index> index;
  std::unique_ptr<QuotaLedger> ledger;

 private:
  Clock& clock_;
};

// One node's replicator against a scripted peer.
class PullFromScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(parts.open());
    repl = std::make_unique<Replicator>(parts.config(nullptr));
  }
  void page(const std::vector<std::string>& shas, int64_t cursor) {
    peer.once("POST", "/v1/replicate/since", Reply(200).body(Json({{"shas", shas}, {"cursor", cursor}}).dump()));
  }
  void serve(const std::string& hash, Reply reply) { peer.on("GET", "/v1/blobs/" + hash, std::move(reply)); }
  Status pull() { return repl->pullFrom(Context(), PeerClient({"peer-b", peer.url(), peer.fingerprint()}, "tok")); }
  int64_t cursor() { return parts.index->pullCursor("peer-b").value_or(-1); }
  std::string put(const std::string& content) {
    net::StringReader in(content);
    return parts.store->write(in)->hash;
  }

  ManualClock clock;
  NodeParts parts{clock};
  std::unique_ptr<Replicator> repl;
  FakeHttpServer peer{tlsPeer()};
  testing::CapturedLog log;
};

TEST_F(PullFromScriptedPeer, CursorMovesOnlyPastWhatCannotBeFetchedAgain) {
  // A file stored without its index row (a stop between the two) is not fetched again but
  // is recorded, once.
  std::string present = put("already here");
  page({present}, 5);
  ASSERT_TRUE(pull());
  EXPECT_EQ(cursor(), 5);
  EXPECT_EQ(log.count("[replicate] pull"), 0u);
  EXPECT_EQ(peer.count("GET", "/v1/blobs/" + present), 0u);
  EXPECT_TRUE(parts.index->missingHashes(kOwner, {present}).value().empty());
  page({present}, 5);
  ASSERT_TRUE(pull());
  EXPECT_EQ(parts.root.sqliteInt("SELECT refcount FROM blobs"), 1);

  // A download cut in transport keeps the cursor; the next cycle fetches the rest.
  std::string okBytes = "fine", cutBytes = std::string(3000, 'c');
  std::string okHash = net::sha256Hex(okBytes), cutHash = net::sha256Hex(cutBytes);
  serve(okHash, Reply(200).body(okBytes));
  serve(cutHash, Reply(200).closeMidBody(cutBytes.substr(0, 100), int64_t(cutBytes.size())));
  page({okHash, cutHash}, 9);
  ASSERT_TRUE(pull());
  EXPECT_EQ(cursor(), 5);
  EXPECT_TRUE(parts.store->has(okHash));
  EXPECT_FALSE(parts.store->has(cutHash));
  serve(cutHash, Reply(200).body(cutBytes));
  page({okHash, cutHash}, 9);
  ASSERT_TRUE(pull());
  EXPECT_EQ(cursor(), 9);
  EXPECT_TRUE(parts.store->has(cutHash));
  EXPECT_EQ(peer.count("GET", "/v1/blobs/" + okHash), 1u);

  // Wrong bytes and a blob the peer no longer has: nothing stored, and the cursor moves on.
  std::string stored = put("precious");
  std::string wrongHash = std::string(64, 'b'), goneHash = std::string(64, 'd');
  serve(wrongHash, Reply(200).body("precious"));
  serve(goneHash, Reply(404).body("404 page not found\n"));
  page({wrongHash, goneHash}, 12);
  ASSERT_TRUE(pull());
  EXPECT_EQ(cursor(), 12);
  EXPECT_FALSE(parts.store->has(wrongHash));
  EXPECT_TRUE(parts.store->has(stored));  // the same bytes, stored before, are untouched
  EXPECT_EQ(log.count("hash mismatch on pull: got " + stored + ", expected " + wrongHash), 1u);

  // A full disk refuses pulled blobs like uploads, and the cursor waits.
  parts.sys.setFreeBytes((int64_t(10) << 30) + 10);
  std::string bigBytes(100, 'x');
  serve(net::sha256Hex(bigBytes), Reply(200).body(bigBytes));
  page({net::sha256Hex(bigBytes)}, 13);
  ASSERT_TRUE(pull());
  EXPECT_EQ(cursor(), 12);
  EXPECT_FALSE(parts.store->has(net::sha256Hex(bigBytes)));
  EXPECT_EQ(log.count("disk full"), 1u);

  auto since = peer.requests("POST", "/v1/replicate/since");
  ASSERT_FALSE(since.empty());
  EXPECT_EQ(since.back().headers.get("X-CV-Replication"), "true");
  EXPECT_EQ(since.back().headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(parseJson(since.back().body).value_or(Json())["since"], 12);
}

TEST_F(PullFromScriptedPeer, ABlobThePeerKeepsFailingIsSetAsideAndTriedOnItsOwn) {
  std::string goodBytes = "good", badBytes = "bad";
  std::string goodHash = net::sha256Hex(goodBytes), badHash = net::sha256Hex(badBytes);
  serve(goodHash, Reply(200).body(goodBytes));
  serve(badHash, Reply(500).body("read error"));
  // Failing on the peer's side holds the cursor a few times, then no longer.
  for (int cycle = 1; cycle <= 3; ++cycle) {
    page({badHash, goodHash}, 7);
    ASSERT_TRUE(pull());
    EXPECT_EQ(cursor(), cycle < 3 ? 0 : 7) << "cycle " << cycle;
  }
  EXPECT_TRUE(parts.store->has(goodHash));
  EXPECT_EQ(peer.count("GET", "/v1/blobs/" + goodHash), 1u);
  EXPECT_EQ(peer.count("GET", "/v1/blobs/" + badHash), 3u);

  // What the peer records later arrives, and the set-aside blob is tried on its own.
  std::string laterBytes = "later";
  std::string laterHash = net::sha256Hex(laterBytes);
  serve(laterHash, Reply(200).body(laterBytes));
  page({laterHash}, 8);
  ASSERT_TRUE(pull());
  EXPECT_EQ(cursor(), 8);
  EXPECT_TRUE(parts.store->has(laterHash));
  EXPECT_EQ(peer.count("GET", "/v1/blobs/" + badHash), 4u);

  // Once the peer serves it, it is pulled, recorded and no longer asked for.
  serve(badHash, Reply(200).body(badBytes));
  page({}, 8);
  ASSERT_TRUE(pull());
  EXPECT_TRUE(parts.store->has(badHash));
  EXPECT_TRUE(parts.index->notPresent({badHash}).value().empty());
  page({}, 8);
  ASSERT_TRUE(pull());
  EXPECT_EQ(peer.count("GET", "/v1/blobs/" + badHash), 5u);
}

size_t processThreads() {
  std::string status = readFile("/proc/self/status").value_or("");
  size_t at = status.find("Threads:");
  if (at == std::string::npos) return 0;
  return size_t(std::strtoul(status.c_str() + at + 8, nullptr, 10));
}

class FixedPeers final : public PeerProvider {
 public:
  explicit FixedPeers(std::vector<StoragePeer> peers) : peers_(std::move(peers)) {}
  Result<std::vector<StoragePeer>> peers(const Context&, const std::string&) override {
    ++calls;
    return peers_;
  }
  std::atomic<int> calls{0};

 private:
  std::vector<StoragePeer> peers_;
};

TEST(PushQueue, OneWorkerPerPeerAndABoundedQueue) {
  NodeParts parts;
  ASSERT_TRUE(parts.open());
  FakeHttpServer peer{tlsPeer()};
  // Check calls answer once the gate is open; the hashes they ask about are kept.
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> asked;
  peer.on("POST", "/v1/check", [&](net::Request& req, net::ResponseWriter& w) {
    Json body = parseJson(net::readAll(*req.body).value_or("")).value_or(Json());
    {
      std::unique_lock lock(mu);
      for (const auto& h : body["hashes"]) asked.push_back(h.get<std::string>());
      opened.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
    (void)w.write(R"({"missing":null})");
  });
  auto peers = std::make_shared<FixedPeers>(std::vector<StoragePeer>{{"peer-b", peer.url(), peer.fingerprint()}});
  testing::CapturedLog log;
  ReplicatorConfig rc = parts.config(peers);
  rc.pushQueueCap = 10;
  Replicator repl(rc);

  // The first blob's check hangs at the peer; the next ones wait in the queue or are dropped.
  auto hash = [](int i) { return net::sha256Hex("blob " + std::to_string(i)); };
  repl.push(hash(0), 10);
  ASSERT_TRUE(peer.waitForRequests(1));
  size_t threadsBefore = processThreads();
  constexpr int kPushes = 60;
  for (int i = 1; i <= kPushes; ++i) repl.push(hash(i), 10);
  // However many uploads come in, no thread is started for them.
  EXPECT_LE(processThreads(), threadsBefore + 1);
  EXPECT_EQ(peers->calls.load(), 1) << "the peer list is asked for once, not per blob";

  {
    std::lock_guard lock(mu);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(repl.waitForPushes());
  // Everything that fitted in the queues reached the peer, in order; the rest is left to pulls.
  int64_t dropped = repl.droppedPushes();
  EXPECT_GE(dropped, kPushes - 2 * 10);
  std::lock_guard lock(mu);
  ASSERT_EQ(int64_t(asked.size()), kPushes + 1 - dropped);
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], hash(int(i))) << i;
  // Blobs are dropped where the queues meet, as the threads happen to run; either says so.
  EXPECT_GE(log.count("[replicate] push queue for peer-b is full") + log.count("[replicate] push queue is full"), 1u);
}

class CountingPeers final : public PeerProvider {
 public:
  explicit CountingPeers(Error err) : err_(std::move(err)) {}
  Result<std::vector<StoragePeer>> peers(const Context&, const std::string&) override {
    ++calls;
    return fail(err_);
  }
  std::atomic<int> calls{0};

 private:
  Error err_;
};

TEST(ReplicatorRules, MeteredNetworksAndExpiredAuthStopReplicationQuietly) {
  NodeParts parts;
  ASSERT_TRUE(parts.open());
  struct Case {
    bool metered, allow;
    int peerCalls;
  } cases[] = {{true, false, 0}, {true, true, 2}, {false, false, 2}};
  for (const auto& c : cases) {
    testing::CapturedLog log;
    auto peers = std::make_shared<CountingPeers>(errAuthExpired());
    ReplicatorConfig rc = parts.config(peers);
    rc.allowMetered = c.allow;
    rc.metered = [&](const Context&) { return c.metered; };
    Replicator repl(rc);
    repl.pullCycle(Context());
    repl.push(std::string(64, 'a'), 10);
    repl.waitForPushes();
    EXPECT_EQ(peers->calls.load(), c.peerCalls) << c.metered << c.allow;
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
  testing::CapturedLog log;
  Replicator repl(parts.config(std::make_shared<CountingPeers>(Error("storage-servers HTTP 500"))));
  repl.pullCycle(Context());
  EXPECT_EQ(log.count("[replicate] pull cycle: peer list: storage-servers HTTP 500"), 1u);
}

}  // namespace
}  // namespace cv::storage
