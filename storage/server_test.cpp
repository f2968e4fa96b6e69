/*
 * Drives running storage nodes over HTTPS and checks the statuses, error texts and JSON that
 * clients see, along with what is left on disk and in the index. ServerTest starts a default node
 * before each test, while the quota and run tests build their own, because quota, port and
 * reporter go into the config before start(). Requests go through node.call, which authenticates
 * as the owner unless its last argument is empty. Time and free space come from the node's test
 * clock and system info, so tests move them by hand instead of waiting.
 */
#include "storage/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "net/crypto.hpp"
#include "testing/captured_log.hpp"
#include "storage/test_curl.hpp"

namespace cv::storage {
namespace {

// A body that does not parse becomes a null value, so the comparison fails with a readable
// message.
Json jsonOf(const net::Client::Full& r) { return parseJson(r.body).value_or(Json()); }

// An empty kind or size leaves its header out altogether, which exercises the node's defaults
// rather than an empty value.
net::Headers rawHeaders(const std::string& hash, const std::string& kind = "", const std::string& size = "") {
  net::Headers h;
  h.set("X-CV-SHA256", hash);
  if (!kind.empty()) h.set("X-CV-Kind", kind);
  if (!size.empty()) h.set("X-CV-Size", size);
  h.set("Content-Type", "application/octet-stream");
  return h;
}

struct Form {
  std::string contentType;
  std::string body;
};
// Fields go in the given order, ahead of the file; a null file leaves that part out. The CRLF
// before each boundary belongs to the delimiter, not to the content, so the file part still hashes
// to the caller's value. The content must not contain the boundary line itself.
Form multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string* file) {
  Form f{"multipart/form-data; boundary=XbX", ""};
  for (auto& [k, v] : fields) f.body += "--XbX\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  if (file) {
    f.body += "--XbX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" + *file + "\r\n";
  }
  f.body += "--XbX--\r\n";
  return f;
}

class ServerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a node that did not start.
  void SetUp() override { ASSERT_TRUE(node.start()); }

  net::Client::Full uploadRaw(const std::string& content, const std::string& hash, const std::string& kind = "") {
    return node.call("POST", "/v1/blobs", rawHeaders(hash, kind), content);
  }

  TestNode node;
};

// A missing, malformed or unknown credential gets 401, while stranger-token gets 403, both with
// the same body. Authentication also comes before routing: the unknown path is 404 for the owner
// but 401 without a token.
TEST_F(ServerTest, OnlyTheOwnerGetsPastTheHealthCheck) {
  struct Case {
    const char* path;
    const char* authorization;
    int status;
  } cases[] = {
      {"/v1/health", "", 200},
      {"/v1/library", "", 401},
      {"/v1/library", "Bearer", 401},
      {"/v1/library", "Basic b3duZXI=", 401},
      {"/v1/library", "Bearer wrong", 401},
      {"/v1/library", "Bearer stranger-token", 403},
      {"/v1/library", "Bearer owner-token", 200},
      {"/v1/nothing-here", "Bearer owner-token", 404},
      {"/v1/nothing-here", "", 401},
  };
  for (const auto& c : cases) {
    net::Headers h;
    // An empty entry sends no Authorization header at all. The empty last argument of the call
    // below stops the owner's token from being added, so the row's own header is what the node
    // sees.
    if (*c.authorization) h.set("Authorization", c.authorization);
    auto r = node.call("GET", c.path, h, "", "");
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.authorization << " " << r.body;
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(jsonOf(r), Json({{"error", "unauthorized"}}));
    }
  }
  auto health = jsonOf(node.call("GET", "/v1/health", {}, "", ""));
  EXPECT_EQ(health["version"], "1.0.0");
  EXPECT_EQ(node.call("POST", "/v1/health").status, 405);
}

// A path served for other methods answers 405 "method not allowed" with Allow, once the
// caller is the owner; anyone else hears 401 first. HEAD is a method like the others.
TEST_F(ServerTest, OtherMethodsGet405WithAllowAfterAuthentication) {
  // No such blob has to exist, since the method is refused before a lookup. The hash must be well
  // formed, though, because a malformed one answers 400 even for an unsupported method.
  std::string hash(64, 'a');
  struct Case {
    const char* method;
    std::string path;
    const char* allow;
  } cases[] = {
      {"DELETE", "/v1/check", "POST"},
      {"GET", "/v1/blobs", "POST"},
      {"HEAD", "/v1/blobs/" + hash, "DELETE, GET"},
      {"POST", "/v1/replicate/cursor", "GET"},
      {"GET", "/v1/replicate/since", "POST"},
      {"PUT", "/v1/library", "GET"},
      {"HEAD", "/v1/breakdown", "GET"},
  };
  for (const auto& c : cases) {
    auto r = node.call(c.method, c.path);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.get("Allow"), c.allow) << c.method << " " << c.path;
    // A reply to HEAD carries no body, so the text is compared for the other methods only.
    if (std::string_view(c.method) != "HEAD") EXPECT_EQ(r.body, "method not allowed\n") << c.method << " " << c.path;
    // The same request without credentials must give 401, not reveal 405 first.
    EXPECT_EQ(node.call(c.method, c.path, {}, "", "").status, 401) << c.method << " " << c.path;
  }
  // Health needs no credentials, so here the wrong method is reported straight away.
  auto health = node.call("HEAD", "/v1/health", {}, "", "");
  EXPECT_EQ(health.status, 405);
  EXPECT_EQ(health.headers.get("Allow"), "GET");
}

enum class Upload { Raw, Multipart };
// GoogleTest finds this by argument-dependent lookup. The name generator of the suite below prints
// through it, so the tests end in /Raw and /Multipart; the text must stay valid in a test name.
void PrintTo(Upload form, std::ostream* os) { *os << (form == Upload::Raw ? "Raw" : "Multipart"); }

// Runs each test body once per upload form. send() hides the difference, and raw() is for the few
// places where the two forms answer differently.
class UploadMatrix : public ServerTest, public ::testing::WithParamInterface<Upload> {
 protected:
  net::Client::Full send(const std::string& content, const std::string& hash, const std::string& kind = "") {
    if (GetParam() == Upload::Raw) return uploadRaw(content, hash, kind);
    // The form declares its size while the raw upload leaves X-CV-Size out, so the shared
    // expectations cover both a declared and an undeclared size.
    std::vector<std::pair<std::string, std::string>> fields{{"sha256", hash}, {"size", std::to_string(content.size())}};
    if (!kind.empty()) fields.emplace_back("kind", kind);
    Form f = multipart(fields, &content);
    net::Headers h;
    h.set("Content-Type", f.contentType);
    return node.call("POST", "/v1/blobs", h, f.body);
  }
  bool raw() const { return GetParam() == Upload::Raw; }
};

TEST_P(UploadMatrix, AcceptsRejectsAndDeduplicates) {
  std::string content = "photo bytes " + std::string(5000, 'p');
  std::string hash = net::sha256Hex(content);
  std::string upper = hash;
  for (auto& c : upper) c = char(std::toupper(c));

  // An upper-case hash is lower-cased from the raw header, taken as sent from a form.
  auto r = send(content, upper, "Photo");
  // The form's refusal stores nothing, so it sends again with the lower-case hash. Both branches
  // thus end with one accepted upload, which the refcount of 2 further down depends on.
  if (raw()) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(jsonOf(r), Json({{"sha256", hash}, {"size", content.size()}}));
  } else {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(jsonOf(r), Json({{"error", "invalid hash"}}));
    ASSERT_EQ(send(content, hash, "Photo").status, 200);
  }
  // The same content again: accepted, one file, counted twice.
  ASSERT_EQ(send(content, hash).status, 200);
  EXPECT_EQ(node.root.sqliteInt("SELECT refcount FROM blobs"), 2);
  // The first upload said "Photo"; the index holds the kind in lower case.
  EXPECT_EQ(node.root.sqliteInt("SELECT COUNT(*) FROM blobs WHERE kind = 'photo'"), 1);

  auto badKind = send(content, hash, "selfie");
  EXPECT_EQ(badKind.status, 400);
  // The message names where the value came from, the header or the form field.
  std::string prefix = raw() ? "invalid X-CV-Kind" : "invalid kind";
  EXPECT_EQ(jsonOf(badKind)["error"],
            prefix + " \"selfie\" (allowed: photo, video, contact, calendar, health, sms, calllog, apk, file)");

  // Content that does not match its declared hash is refused, and the blob stored under the
  // content's real hash stays whole.
  std::string other = std::string(64, 'e');
  auto mismatch = send(content, other);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(jsonOf(mismatch)["error"], "hash mismatch: got " + hash + ", declared " + other);
  auto get = node.call("GET", "/v1/blobs/" + hash);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, content);
  // Neither the accepted uploads nor the refused ones may leave a temporary file behind.
  EXPECT_TRUE(std::filesystem::is_empty(node.cfg.root + "/.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Forms, UploadMatrix, ::testing::Values(Upload::Raw, Upload::Multipart),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_F(ServerTest, MalformedUploads) {
  std::string content = "abc";
  std::string hash = net::sha256Hex(content);
  // Each row breaks the form at a different point: no file part, a body that ends before the
  // closing boundary, a content type that is no form, and a bad kind that arrives after the whole
  // file. The last one matters most, because the content has already been received when the
  // refusal comes, and it still must not be recorded.
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string error;
  } cases[] = {
      {"no file part", multipart({{"sha256", hash}}, nullptr).contentType, multipart({{"sha256", hash}}, nullptr).body,
       "http: no such file"},
      {"cut form", "multipart/form-data; boundary=XbX",
       "--XbX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nabc", "multipart: unexpected EOF"},
      {"not a form", "text/plain", "abc", "request Content-Type isn't multipart/form-data"},
      {"kind after the file", "multipart/form-data; boundary=XbX",
       "--XbX\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n" + hash +
           "\r\n--XbX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nabc"
           "\r\n--XbX\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nbogus\r\n--XbX--\r\n",
       "invalid kind \"bogus\" (allowed: photo, video, contact, calendar, health, sms, calllog, apk, file)"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    h.set("Content-Type", c.contentType);
    auto r = node.call("POST", "/v1/blobs", h, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(jsonOf(r)["error"], c.error) << c.name;
  }
  EXPECT_EQ(node.call("GET", "/v1/blobs").status, 405);
  // After all four refusals there is no temporary file and no row.
  EXPECT_TRUE(std::filesystem::is_empty(node.cfg.root + "/.tmp"));
  EXPECT_EQ(node.root.sqliteInt("SELECT COUNT(*) FROM blobs"), 0);
}

TEST_F(ServerTest, DownloadRangesDeleteAndCheck) {
  std::string content;
  // The letters repeat every 26 bytes, so a range that is off by one gives different text: bytes
  // 10-19 are "klmnopqrst".
  for (int i = 0; i < 1000; ++i) content += char('a' + i % 26);
  std::string hash = net::sha256Hex(content);
  ASSERT_EQ(uploadRaw(content, hash, "file").status, 200);

  // Both ends of a range are inclusive and the last byte of this blob is 999. "990-" runs to the
  // end, "-5" means the last five bytes, from 995, and an end of 5000 is cut to 999. A start of
  // 1000 is one past the last byte, so nothing can be served and the 416 reply gives just the
  // total size.
  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* contentRange;
  } cases[] = {
      {"", 200, content, ""},
      {"bytes=10-19", 206, content.substr(10, 10), "bytes 10-19/1000"},
      {"bytes=990-", 206, content.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, content.substr(995), "bytes 995-999/1000"},
      {"bytes=995-5000", 206, content.substr(995), "bytes 995-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (*c.range) h.set("Range", c.range);
    auto r = node.call("GET", "/v1/blobs/" + hash, h);
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.headers.get("Content-Range"), c.contentRange) << c.range;
  }
  EXPECT_EQ(node.call("GET", "/v1/blobs/" + hash).headers.get("Content-Type"), "application/octet-stream");

  // Dropping one digit and adding "G" keeps the length at 64, so it is the character that is
  // refused. PUT is in the list to show that the hash is checked before the method; with a good
  // hash it gets 405 below.
  for (const char* method : {"GET", "DELETE", "PUT"}) {
    auto bad = node.call(method, "/v1/blobs/" + hash.substr(1) + "G");
    EXPECT_EQ(bad.status, 400) << method;
    EXPECT_EQ(jsonOf(bad), Json({{"error", "invalid hash"}})) << method;
  }
  EXPECT_EQ(node.call("PUT", "/v1/blobs/" + hash).status, 405);
  // Well formed but never uploaded, so it passes the format check and is then reported as not
  // found.
  std::string absent(64, '0');
  auto missing = node.call("GET", "/v1/blobs/" + absent);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  std::string checkBody = Json({{"hashes", {hash, absent}}}).dump();
  EXPECT_EQ(jsonOf(node.call("POST", "/v1/check", {}, checkBody)), Json({{"missing", {absent}}}));

  // Deleting is repeatable: the second call finds nothing to remove and still answers 204, so a
  // client can retry after a lost reply.
  EXPECT_EQ(node.call("DELETE", "/v1/blobs/" + hash).status, 204);
  EXPECT_EQ(node.call("DELETE", "/v1/blobs/" + hash).status, 204);
  EXPECT_EQ(node.call("GET", "/v1/blobs/" + hash).status, 404);
  // The item stays listed, but a client that checks is told to send the content again.
  auto lib = jsonOf(node.call("GET", "/v1/library?since=0"));
  ASSERT_EQ(lib["items"].size(), 1u);
  EXPECT_EQ(lib["items"][0]["sha256"], hash);
  EXPECT_EQ(lib["items"][0]["kind"], "file");
  EXPECT_EQ(lib["items"][0]["device_id"], "dev-a");
  EXPECT_FALSE(lib["items"][0].contains("filename"));
  // The deleted hash is back among the missing ones, in the order of the request. Uploading the
  // content again, as the next line does, takes it off the list.
  EXPECT_EQ(jsonOf(node.call("POST", "/v1/check", {}, checkBody)), Json({{"missing", {hash, absent}}}));
  ASSERT_EQ(uploadRaw(content, hash).status, 200);
  EXPECT_EQ(jsonOf(node.call("POST", "/v1/check", {}, checkBody)), Json({{"missing", {absent}}}));

  // An empty question gets null rather than an empty list. In the next case one malformed hash
  // fails the whole request.
  EXPECT_EQ(jsonOf(node.call("POST", "/v1/check", {}, R"({"hashes":[]})")), Json({{"missing", nullptr}}));
  EXPECT_EQ(jsonOf(node.call("POST", "/v1/check", {}, R"({"hashes":["ABC"]})"))["error"], "invalid hash");
  EXPECT_EQ(node.call("POST", "/v1/check", {}, "{not json").status, 400);
  EXPECT_EQ(node.call("POST", "/v1/check", {}, std::string(2 << 20, ' ')).status, 400);

  {
    // A blob that is there but cannot be opened is the node's failure, not a missing blob
    // (peers give up on a 404 for good). A link to itself cannot be opened.
    std::string other = "unreadable";
    std::string otherHash = net::sha256Hex(other);
    ASSERT_EQ(uploadRaw(other, otherHash, "file").status, 200);
    // Blobs are spread over two directory levels taken from the hash: one that begins with ab12
    // lies in blobs/ab/12/ under its full name.
    std::string path = node.cfg.root + "/blobs/" + otherHash.substr(0, 2) + "/" + otherHash.substr(2, 2) + "/" + otherHash;
    // The file has to go first, since symlink() fails when the name already exists.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);
    EXPECT_EQ(node.call("GET", "/v1/blobs/" + otherHash).status, 500);
    ::unlink(path.c_str());
  }
}

TEST_F(ServerTest, ListingsAndReplicationPages) {
  // A cursor past the newest row starts over.
  EXPECT_EQ(jsonOf(node.call("POST", "/v1/replicate/since", {}, R"({"since":7})")),
            Json({{"shas", nullptr}, {"cursor", 0}}));
  EXPECT_EQ(jsonOf(node.call("GET", "/v1/replicate/cursor")), Json({{"cursor", 0}}));
  std::vector<std::string> hashes;
  for (const char* kind : {"video", "", "video"}) {
    // The counter makes the two video contents differ. With equal content they would share a hash
    // and be counted on one row, and the cursor would not reach 3.
    std::string content = std::string("blob of kind ") + kind + std::to_string(hashes.size());
    hashes.push_back(net::sha256Hex(content));
    ASSERT_EQ(uploadRaw(content, hashes.back(), kind).status, 200);
    // Gives each blob its own created_at, which the since queries below need to tell the first
    // from the later two.
    node.clock.advance(std::chrono::seconds(1));
  }
  // The cursor is exclusive: 1 skips the first row and returns the second and third, and the new
  // cursor is the newest row returned.
  EXPECT_EQ(jsonOf(node.call("POST", "/v1/replicate/since", {}, R"({"since":1})")),
            Json({{"shas", {hashes[1], hashes[2]}}, {"cursor", 3}}));
  EXPECT_EQ(jsonOf(node.call("GET", "/v1/replicate/cursor")), Json({{"cursor", 3}}));
  EXPECT_EQ(node.call("POST", "/v1/replicate/since", {}, R"({"since":"x"})").status, 400);
  EXPECT_EQ(node.call("GET", "/v1/replicate/since").status, 405);

  auto breakdown = jsonOf(node.call("GET", "/v1/breakdown"));
  EXPECT_EQ(breakdown["video_count"], 2);
  // The upload without a kind is counted as a photo.
  EXPECT_EQ(breakdown["photo_count"], 1);
  // The oldest item comes first, and since is exclusive, so passing its created_at back leaves the
  // other two.
  int64_t first = jsonOf(node.call("GET", "/v1/library"))["items"][0]["created_at"];
  // A since value that is not entirely a number is ignored and everything is listed. With a
  // leading space, a trailing x or a value beyond 64 bits the answer is 3, where reading just the
  // digits would give 2 and clamping the large value would give 0.
  for (auto [query, n] : std::vector<std::pair<std::string, size_t>>{
           {"", 3},
           {"?since=" + std::to_string(first), 2},
           {"?since=abc", 3},
           {"?since=%20" + std::to_string(first), 3},
           {"?since=" + std::to_string(first) + "x", 3},
           {"?since=99999999999999999999", 3}}) {
    EXPECT_EQ(jsonOf(node.call("GET", "/v1/library" + query))["items"].size(), n) << query;
  }
}

TEST(ServerQuota, DeclaredAndReceivedBytesAreBothChecked) {
  constexpr int64_t GiB = int64_t(1) << 30;
  // The declared size is checked as well as the bytes that arrive, and the two need not agree. In
  // the first row 12 GiB free gives a quota of 6 GiB, which 3 GiB fits, but only 9 GiB would stay
  // free, so the answer is "disk full". In the fourth row 100 bytes would take the free space from
  // 50 bytes above 10 GiB to 50 below. A declared "abc" is ignored, and exactly 100 bytes still
  // fit a quota of 100.
  struct Case {
    const char* name;
    std::optional<int64_t> free;
    int64_t maxBytes;
    std::string declared;
    size_t bodyBytes;
    int status;
    const char* error;
  } cases[] = {
      {"half the free space, then the floor", 12 * GiB, 0, std::to_string(3 * GiB), 10, 507, "disk full"},
      {"explicit quota on the declared size", 1 * GiB * 1024, 100, "200", 10, 507, "quota exceeded"},
      {"explicit quota on the received bytes", 1 * GiB * 1024, 100, "0", 200, 507, "quota exceeded"},
      {"floor on the received bytes", 10 * GiB + 50, 0, "", 100, 507, "disk full"},
      {"within every limit", 1 * GiB * 1024, 100, "abc", 100, 200, ""},
      {"free space unknown", std::nullopt, 0, "10", 10, 200, ""},
  };
  for (const auto& c : cases) {
    // A new node for each row starts with no used bytes, so earlier rows do not eat into the
    // quota.
    TestNode node;
    node.sys.setFreeBytes(c.free);
    node.cfg.maxBytes = c.maxBytes;
    ASSERT_TRUE(node.start());
    // The hash sent is the content's real one, so a refusal can come from the limits alone.
    std::string content(c.bodyBytes, 'q');
    auto r = node.call("POST", "/v1/blobs", rawHeaders(net::sha256Hex(content), "", c.declared), content);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (*c.error) {
      EXPECT_EQ(jsonOf(r)["error"], c.error) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(node.cfg.root + "/.tmp")) << c.name;
  }

  TestNode node;
  node.sys.setFreeBytes(12 * GiB);
  ASSERT_TRUE(node.start());
  auto health = jsonOf(node.call("GET", "/v1/health"));
  // Without a configured quota, half of the 12 GiB free is the limit.
  EXPECT_EQ(health["max_bytes"], 6 * GiB);
  EXPECT_EQ(health["free_bytes"], 12 * GiB);
  // The node is already running, so the changed answer shows that the derived quota follows the
  // current free space. When that is unknown, 50 GiB is reported.
  node.sys.setFreeBytes(std::nullopt);
  EXPECT_EQ(jsonOf(node.call("GET", "/v1/health"))["max_bytes"], 50 * GiB);
}

TEST(ServerRun, HeartbeatReportsAtStartAndEveryPeriod) {
  TestNode node;
  auto reporter = std::make_shared<RecordingReporter>();
  node.cfg.statusReporter = reporter;
  node.sys.setVolumes({{"/", 100, 2000000000, "ext4", false}});
  ASSERT_TRUE(node.start());
  // Once a timer is pending, the first report has been made and the heartbeat is waiting for its
  // next turn. Reading the reports earlier would race with it.
  ASSERT_TRUE(node.clock.waitForTimers(1));
  auto first = reporter->reports();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].listenPort, node.server->port());
  EXPECT_EQ(first[0].certSha256, node.server->certFingerprint());
  ASSERT_EQ(first[0].volumes.size(), 1u);
  EXPECT_EQ(first[0].volumes[0].fsType, "ext4");

  std::string content = "counted";
  ASSERT_EQ(node.call("POST", "/v1/blobs", rawHeaders(net::sha256Hex(content)), content).status, 200);
  // One default heartbeat period. The wait that follows lets the second report finish and the
  // timer be set again before the reports are read.
  node.clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(node.clock.waitForTimers(1));
  auto later = reporter->reports();
  ASSERT_EQ(later.size(), 2u);
  // The upload between the two reports shows up as 7 used bytes.
  EXPECT_EQ(later[1].usedBytes, int64_t(content.size()));
}

TEST(ServerRun, TakenPinnedPortFallsBackToAFreeOne) {
  TestNode first, second("dev-b");
  ASSERT_TRUE(first.start());
  // Capturing must begin before the second node starts, because the warning is logged while it
  // opens its port.
  testing::CapturedLog log;
  second.cfg.port = first.server->port();
  ASSERT_TRUE(second.start());
  EXPECT_NE(second.server->port(), first.server->port());
  EXPECT_EQ(log.count("[storage] pinned port " + std::to_string(first.server->port()) + " unavailable"), 1u);
  EXPECT_EQ(second.call("GET", "/v1/health").status, 200);
}

TEST(ServerRun, RunReturnsWhenItsContextEnds) {
  TestNode node;
  Context ctx;
  std::atomic<bool> returned{false};
  // Starts as a failure, so the test cannot pass on a status that run() never assigned.
  Status result = fail("not returned");
  // run() blocks until its context ends, so it needs a thread of its own. The result is read after
  // join(), which makes the plain variable fine to share.
  std::thread runner([&] {
    result = run(ctx, node.cfg);
    returned = true;
  });
  ASSERT_TRUE(node.clock.waitForTimers(0));
  // run() hands out no server to ask, so the certificate file serves as the sign that startup is
  // under way. The loop gives up after 200 waits of 20 ms, about 4 seconds, and the context is
  // cancelled either way, so join() is still reached.
  for (int i = 0; i < 200 && !std::filesystem::exists(node.cfg.root + "/.tls/cert.pem"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ctx.cancel();
  runner.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_TRUE(std::filesystem::exists(node.cfg.root + "/.index.db"));
}

// curl, a client nobody here wrote, speaks both upload forms and a range request over TLS.
TEST(ServerInterop, CurlUploadsAndDownloadsARange) {
  TestNode node;
  NodeCurl curl(node);
  if (!curl.installed()) GTEST_SKIP() << "curl is not installed";
  ASSERT_TRUE(node.start());
  std::string content;
  // Covers byte values 0 to 250, including NUL, CR and LF, which text handling would damage. The
  // period of 251 does not line up with power-of-two buffers, so swapped or repeated chunks would
  // change the content.
  for (int i = 0; i < 300000; ++i) content += char(i % 251);
  std::string hash = net::sha256Hex(content);
  testing::TempDir scratch;
  std::string file = scratch.file("upload.bin");
  ASSERT_TRUE(writeFile(file, content));
  Json stored = {{"sha256", hash}, {"size", content.size()}};
  std::string blobs = node.url() + "/v1/blobs";

  // curl sends the fields in the order given, so the hash and the kind arrive before the file.
  std::string multipartOut = curl.output({"-F", "sha256=" + hash, "-F", "kind=file", "-F", "filename=upload.bin", "-F",
                                          "file=@" + file, blobs});
  EXPECT_EQ(parseJson(multipartOut).value_or(Json()), stored) << multipartOut;
  std::string rawOut = curl.output({"-H", "X-CV-SHA256: " + hash, "-H", "Content-Type: application/octet-stream",
                                    "--data-binary", "@" + file, blobs});
  EXPECT_EQ(parseJson(rawOut).value_or(Json()), stored) << rawOut;
  // Both forms reached the same blob, so there is one row that was counted twice.
  EXPECT_EQ(node.root.sqliteInt("SELECT refcount FROM blobs"), 2);
  // Both ends count, so 1000-1099 is 100 bytes.
  EXPECT_EQ(curl.output({"-r", "1000-1099", blobs + "/" + hash}), content.substr(1000, 100));
  EXPECT_EQ(curl.output({blobs + "/" + hash}), content);
}

}  // namespace
}  // namespace cv::storage
