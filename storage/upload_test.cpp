// Uploads against the quota while others run, bodies that break off or grow too large, and
// what counts as stored: present blobs only, each once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.hpp"
#include "net/crypto.hpp"
#include "storage/test_node.hpp"
#include "testing/piece_reader.hpp"

namespace cv::storage {
namespace {

Json jsonOf(const net::Client::Full& r) { return parseJson(r.body).value_or(Json()); }

// Keeps what a handler answers.
class RecordingWriter final : public net::ResponseWriter {
 public:
  net::Headers& headers() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
    return ok();
  }
  Status flush() override { return ok(); }
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }
  std::string body;

 private:
  net::Headers headers_;
  int status_ = 0;
};

// A body that hands out its first part, then waits until opened before it gives the rest,
// or fails there as a client that went away. Every wait is bounded.
class GatedBody final : public net::Reader {
 public:
  GatedBody(std::string first, std::string rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  Result<size_t> read(char* buf, size_t cap) override {
    if (!first_.empty()) return take(first_, buf, cap);
    std::unique_lock lock(mu_);
    reachedGate_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; })) return fail("gate: never opened");
    if (cutOff_) return fail("unexpected EOF");
    return take(rest_, buf, cap);
  }
  bool waitAtGate() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return reachedGate_; });
  }
  void open(bool cutOff) {
    std::lock_guard lock(mu_);
    open_ = true;
    cutOff_ = cutOff;
    changed_.notify_all();
  }

 private:
  static size_t take(std::string& from, char* buf, size_t cap) {
    size_t n = std::min(cap, from.size());
    std::memcpy(buf, from.data(), n);
    from.erase(0, n);
    return n;
  }
  std::string first_, rest_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool reachedGate_ = false, open_ = false, cutOff_ = false;
};

net::Request rawRequest(const std::string& content, net::Reader& body, bool declareSize) {
  net::Request req;
  req.method = "POST";
  req.path = "/v1/blobs";
  req.headers.set("X-CV-SHA256", net::sha256Hex(content));
  if (declareSize) req.headers.set("X-CV-Size", std::to_string(content.size()));
  req.contentLength = int64_t(content.size());
  req.body = &body;
  return req;
}

net::Headers rawHeaders(const std::string& content) {
  net::Headers h;
  h.set("X-CV-SHA256", net::sha256Hex(content));
  h.set("Content-Type", "application/octet-stream");
  return h;
}

class UploadLimits : public ::testing::Test {
 protected:
  void start(int64_t maxBytes) {
    node.cfg.maxBytes = maxBytes;
    ASSERT_TRUE(node.start());
  }
  net::Client::Full upload(const std::string& content) {
    return node.call("POST", "/v1/blobs", rawHeaders(content), content);
  }
  Json health() { return jsonOf(node.call("GET", "/v1/health")); }

  TestNode node;
};

TEST_F(UploadLimits, OnlyPresentBlobsCountAndEachOnce) {
  start(1000);
  std::string content(600, 'a');
  std::string hash = net::sha256Hex(content);
  ASSERT_EQ(upload(content).status, 200);
  // The same content again takes no more room: it is not charged a second time.
  ASSERT_EQ(upload(content).status, 200) << "a stored blob was charged twice";
  EXPECT_EQ(health()["used_bytes"], 600);
  EXPECT_EQ(health()["blob_count"], 1);

  ASSERT_EQ(node.call("DELETE", "/v1/blobs/" + hash).status, 204);
  EXPECT_EQ(health()["used_bytes"], 0);
  EXPECT_EQ(health()["blob_count"], 0);
  // The freed room takes other content, and the deleted blob can come back.
  std::string other(500, 'b');
  ASSERT_EQ(upload(other).status, 200);
  auto again = upload(content);
  EXPECT_EQ(again.status, 507) << "500 + 600 bytes do not fit";
  ASSERT_EQ(node.call("DELETE", "/v1/blobs/" + net::sha256Hex(other)).status, 204);
  ASSERT_EQ(upload(content).status, 200);
  EXPECT_EQ(health()["used_bytes"], 600);
  EXPECT_EQ(health()["blob_count"], 1);
  // The rows stay for the listing; only the present blob counts.
  EXPECT_EQ(node.root.sqliteInt("SELECT COUNT(*) FROM blobs"), 2);
}

TEST_F(UploadLimits, AnUploadInProgressHoldsItsRoomUntilItEnds) {
  start(1000);
  struct Case {
    const char* name;
    bool declareSize;
    bool cutOff;
    int status;
  } cases[] = {
      {"declared size, completed", true, false, 200},
      {"declared size, cut off by the client", true, true, 400},
      {"no declared size, completed", false, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(600, c.name[0]);
    // Without a declared size the room is taken as the bytes arrive: send them all first.
    size_t firstPart = c.declareSize ? 100 : content.size();
    GatedBody body(content.substr(0, firstPart), content.substr(firstPart));
    net::Request req = rawRequest(content, body, c.declareSize);
    RecordingWriter w;
    std::thread slow([&] { node.server->upload(req, w); });
    ASSERT_TRUE(body.waitAtGate());
    // Another 600 bytes would pass the quota together with the upload still running.
    std::string rival(600, 'r');
    auto refused = upload(rival);
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(jsonOf(refused)["error"], "quota exceeded");
    body.open(c.cutOff);
    slow.join();
    EXPECT_EQ(w.status(), c.status) << w.body;
    // Whatever the outcome, the reservation is gone: only what was stored counts.
    int64_t stored = c.status == 200 ? 600 : 0;
    EXPECT_EQ(health()["used_bytes"], stored);
    if (stored > 0) {
      ASSERT_EQ(node.call("DELETE", "/v1/blobs/" + net::sha256Hex(content)).status, 204);
    }
    ASSERT_EQ(upload(rival).status, 200);
    ASSERT_EQ(node.call("DELETE", "/v1/blobs/" + net::sha256Hex(rival)).status, 204);
  }
  EXPECT_TRUE(std::filesystem::is_empty(node.cfg.root + "/.tmp"));
}

TEST_F(UploadLimits, ParallelUploadsNeverPassTheQuotaTogether) {
  start(1000);
  constexpr int kUploads = 3;
  std::vector<int> statuses(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] { statuses[i] = upload(std::string(600, char('x' + i))).status; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 507), kUploads - 1);
  EXPECT_EQ(health()["used_bytes"], 600);
}

TEST_F(UploadLimits, BodiesOverTheLimitOrCutOffAreTheClientsFault) {
  node.cfg.uploadBodyLimit = 1000;
  start(0);
  std::string big(2000, 'g');
  std::string form = "--XbX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" + big +
                     "\r\n--XbX--\r\n";
  struct Case {
    const char* name;
    std::string contentType;
    bool hashHeader;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"raw over the limit", "application/octet-stream", true, big, 413, "http: request body too large"},
      {"form over the limit", "multipart/form-data; boundary=XbX", false, form, 413, "http: request body too large"},
      // Only multipart/form-data is a form; other multipart types are raw content.
      {"multipart/mixed with a hash is raw", "multipart/mixed; boundary=XbX", true, "mixed", 200, ""},
      {"multipart/mixed without one is no form", "multipart/mixed; boundary=XbX", false, "mixed", 400,
       "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    h.set("Content-Type", c.contentType);
    if (c.hashHeader) h.set("X-CV-SHA256", net::sha256Hex(c.body));
    auto r = node.call("POST", "/v1/blobs", h, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (*c.error) {
      EXPECT_EQ(jsonOf(r)["error"], c.error) << c.name;
    }
  }

  // A raw body that breaks off is a bad request, like a form that does.
  std::string content(900, 'c');
  testing::PieceReader cut(content, 100, 500);
  net::Request req = rawRequest(content, cut, true);
  RecordingWriter w;
  node.server->upload(req, w);
  EXPECT_EQ(w.status(), 400) << w.body;
  EXPECT_EQ(parseJson(w.body).value_or(Json())["error"], "connection reset");
  EXPECT_TRUE(std::filesystem::is_empty(node.cfg.root + "/.tmp"));
}

// A blob placed in the store by a node stopped before it wrote the index row is found at the
// next start, recorded and counted.
TEST(UploadRecovery, BlobFilesWithoutTheirRowAreRecordedAtStart) {
  TestRoot root;
  std::string content(700, 's');
  std::string hash = net::sha256Hex(content);
  {
    TestNode node;
    node.cfg.root = root.path();
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.call("POST", "/v1/blobs", rawHeaders(content), content).status, 200);
    node.stop();
  }
  // Take the row away as if the stop had come between the file and the row.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root.path() + "/.index.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM blobs; UPDATE blob_totals SET bytes = 0, count = 0", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  TestNode node;
  node.cfg.root = root.path();
  node.cfg.maxBytes = 1000;
  ASSERT_TRUE(node.start());
  auto health = jsonOf(node.call("GET", "/v1/health"));
  EXPECT_EQ(health["used_bytes"], 700);
  EXPECT_EQ(health["blob_count"], 1);
  auto lib = jsonOf(node.call("GET", "/v1/library"));
  ASSERT_EQ(lib["items"].size(), 1u);
  EXPECT_EQ(lib["items"][0]["sha256"], hash);
  // It takes its room under the quota.
  std::string more(400, 'm');
  EXPECT_EQ(node.call("POST", "/v1/blobs", rawHeaders(more), more).status, 507);
}

}  // namespace
}  // namespace cv::storage
