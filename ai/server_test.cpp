// The node end to end: a fake validator, the fake Ollama behind it, and HTTPS clients that
// pin the node's certificate.
#include "ai/server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/manual_clock.hpp"
#include "platform/fake/fake_hardware.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/temp_dir.hpp"

namespace cv::ai {
namespace {
using namespace std::chrono_literals;

class FakeValidator final : public net::AuthValidator {
 public:
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (token == "owner-token") return std::string("owner");
    if (token == "other-token") return std::string("someone-else");
    return fail("verify: HTTP 401");
  }
};

class RecordingReporter final : public StatusReporter {
 public:
  Status report(const Context&, const StatusUpdate& u) override {
    std::lock_guard lock(mu);
    updates.push_back(u);
    cv.notify_all();
    return ok();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return updates.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StatusUpdate> updates;
};

struct Node {
  testing::TempDir state;
  testing::FakeOllama ollama;
  ManualClock clock;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  Context ctx;
  std::unique_ptr<Server> server;
  std::thread serving;
  Status served = ok();

  Config config() {
    Config c;
    c.userId = "owner";
    c.upstream = ollama.url();
    c.stateDir = state.path();
    c.authValidator = std::make_shared<FakeValidator>();
    c.statusReporter = reporter;
    c.listenHost = "127.0.0.1";
    c.pinnedPort = 0;
    c.clock = &clock;
    auto hw = std::make_shared<platform::FakeHardware>();
    hw->memory = 16LL << 30;
    hw->cpus = 8;
    hw->gpu = {"RTX 4090", 24LL << 30};
    hw->freeDisk = 100;
    c.hardware = hw;
    c.diskPath = state.path();
    return c;
  }
  void start() {
    auto s = Server::start(ctx, config());
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    serving = std::thread([this] { served = server->serve(); });
  }
  ~Node() {
    ctx.cancel();
    if (serving.joinable()) serving.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server->port()) + path; }
  Result<net::Client::Full> call(const std::string& method, const std::string& path, const std::string& auth,
                                 std::string body = "") {
    auto client = net::pinnedClient(server->certFingerprint());
    net::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (!auth.empty()) req.headers.set("Authorization", auth);
    req.body = std::move(body);
    return client->fetch(Context(), req);
  }
};

TEST(AINode, BearerTableAndRoutes) {
  Node node;
  node.ollama.addModel({"llama3:8b"});
  node.start();
  struct Case {
    const char* method;
    const char* path;
    const char* auth;
    int status;
  } cases[] = {
      {"GET", "/v1/health", "", 200},
      {"POST", "/v1/health", "", 405},
      {"GET", "/v1/models", "", 401},
      {"GET", "/v1/models", "Bearer", 401},
      {"GET", "/v1/models", "Bearer ", 401},
      {"GET", "/v1/models", "Basic owner-token", 401},
      {"GET", "/v1/models", "Bearer bad-token", 401},
      {"GET", "/v1/models", "Bearer other-token", 403},
      {"GET", "/v1/models", "Bearer owner-token", 200},
      {"GET", "/api/tags", "Bearer owner-token", 404},
      {"GET", "/v1/models/../../api/tags", "Bearer owner-token", 404},
  };
  for (const auto& c : cases) {
    auto res = node.call(c.method, c.path, c.auth);
    ASSERT_TRUE(res) << c.path << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " [" << c.auth << "]";
    if (c.status == 401 || c.status == 403) EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n");
  }
  // Only the start check, the model lists of health and heartbeat, and the one proxied
  // request reach the backend; no caller's token goes with them.
  for (const auto& r : node.ollama.http().requests()) {
    EXPECT_FALSE(r.headers.has("Authorization")) << r.path;
    EXPECT_TRUE(r.path == "/api/version" || r.path == "/api/tags" || r.path == "/v1/models") << r.path;
  }
  EXPECT_EQ(node.ollama.http().count("GET", "/v1/models"), 1u);

  auto health = nlohmann::json::parse(node.call("GET", "/v1/health", "")->body);
  EXPECT_EQ(health["version"], "1.0.0");
  EXPECT_EQ(health["ready"], true);
  EXPECT_EQ(health["backend"], "ollama");
  EXPECT_EQ(health["models"][0]["name"], "llama3:8b");
  EXPECT_EQ(health["uptime_sec"], 0);
}

TEST(AINode, StreamedChatArrivesPieceByPieceWithoutTheMeshToken) {
  Node node;
  node.start();
  node.ollama.chat().holdLastChunk();
  auto client = net::pinnedClient(node.server->certFingerprint());
  net::ClientRequest req;
  req.method = "POST";
  req.url = node.url("/v1/chat/completions?trace=1");
  req.headers.set("Authorization", "Bearer owner-token");
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto res = client->send(Context(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ((*res)->status, 200);
  EXPECT_EQ((*res)->headers.get("Content-Type"), "text/event-stream");

  // The backend holds its last piece: the earlier ones must already be here.
  std::string got;
  char buf[4096];
  while (got.find("lo ") == std::string::npos) {
    auto n = (*res)->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "stream ended before the held piece was released";
    got.append(buf, *n);
  }
  EXPECT_EQ(got.find("there"), std::string::npos);
  node.ollama.chat().releaseLastChunk();
  auto rest = (*res)->readAll();
  ASSERT_TRUE(rest);
  got += *rest;
  EXPECT_NE(got.find("there"), std::string::npos);
  EXPECT_NE(got.find("data: [DONE]"), std::string::npos);

  auto seen = node.ollama.http().requests("POST", "/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.has("Authorization"));
  EXPECT_EQ(seen[0].rawQuery, "trace=1");
}

TEST(AINode, HeartbeatReportsAtOnceThenEveryMinute) {
  Node node;
  node.start();
  ASSERT_TRUE(node.reporter->waitFor(1));
  ASSERT_TRUE(node.clock.waitForTimers(1));
  node.ollama.addModel({"phi3:mini"});
  node.clock.advance(60s);
  ASSERT_TRUE(node.reporter->waitFor(2));
  std::lock_guard lock(node.reporter->mu);
  const auto& first = node.reporter->updates[0];
  EXPECT_EQ(first.listenPort, node.server->port());
  EXPECT_EQ(first.certSha256, node.server->certFingerprint());
  ASSERT_TRUE(first.models.has_value());
  EXPECT_TRUE(first.models->empty()) << "an Ollama without models reports []";
  EXPECT_EQ(first.resources.ramBytes, 16LL << 30);
  EXPECT_EQ(first.resources.gpu, "RTX 4090");
  EXPECT_EQ(first.resources.freeDiskBytes, 100);
  EXPECT_EQ(node.reporter->updates[1].models->size(), 1u);
}

TEST(AINode, StartFailures) {
  {
    Node node;
    auto c = node.config();
    c.backend = "openai";
    c.upstream = "";
    EXPECT_EQ(Server::start(node.ctx, c).error().message(), "backend \"openai\" requires an upstream URL");
    EXPECT_EQ(node.ollama.http().requests().size(), 0u);
  }
  {
    Node node;
    auto c = node.config();
    std::string url = node.ollama.url();
    node.ollama.http().stop();
    auto s = Server::start(node.ctx, c);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("ai backend ollama at " + url + " unreachable: ")) << s.error().message();
  }
}

TEST(AINode, CancelEndsServingWithoutError) {
  Node node;
  node.start();
  node.ctx.cancel();
  node.serving.join();
  EXPECT_TRUE(node.served);
}

}  // namespace
}  // namespace cv::ai
