// The node end to end: a fake validator, the fake Ollama behind it, and HTTPS clients that
// pin the node's certificate.
#include "ai/server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ai/test_node.hpp"
#include "platform/fake/fake_process.hpp"

namespace cv::ai {
namespace {
using namespace std::chrono_literals;
using test::Node;

// The proxied paths behave the same whether the node's routes serve them or the server's
// event loop forwards them (for a token the validator knows at once).
class AINodeProxy : public ::testing::TestWithParam<bool> {};
// With false, the forward selector declines the request and the routes check the token and proxy
// it. With true, the owner's request is planned for the event loop instead. Each TEST_P below runs
// once per value.
INSTANTIATE_TEST_SUITE_P(RoutesAndEventLoop, AINodeProxy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EventLoop" : "Routes"; });

TEST_P(AINodeProxy, BearerTableAndRoutes) {
  Node node;
  node.tokensKnownAtOnce = GetParam();
  node.ollama.addModel({"llama3:8b"});
  node.start();
  // The last path would resolve to /api/tags, which the node does not offer, so it gets the same
  // 404 as the plain form even with the owner's token.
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
    // A bad token and another user's valid token differ in status only; the body is the same.
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  // Only the start check, the model lists of health and heartbeat, and the one proxied
  // request reach the backend; no caller's token goes with them.
  for (const auto& r : node.ollama.http().requests()) {
    EXPECT_FALSE(r.headers.has("Authorization")) << r.path;
    EXPECT_TRUE(r.path == "/api/version" || r.path == "/api/tags" || r.path == "/v1/models") << r.path;
  }
  // Seven cases ask for this path and six of them are refused, so a count of one shows that
  // refused requests never got through to the backend.
  EXPECT_EQ(node.ollama.http().count("GET", "/v1/models"), 1u);

  auto health = nlohmann::json::parse(node.call("GET", "/v1/health", "")->body);
  EXPECT_EQ(health["version"], "1.0.0");
  EXPECT_EQ(health["ready"], true);
  EXPECT_EQ(health["backend"], "ollama");
  EXPECT_EQ(health["models"][0]["name"], "llama3:8b");
  // Uptime is the difference of two readings of the node's clock, which this test never advances,
  // so it is exactly 0.
  EXPECT_EQ(health["uptime_sec"], 0);
}

// Health takes GET only, whoever asks; the proxied paths take every method.
TEST_P(AINodeProxy, WrongMethodOnHealthIs405WithAllow) {
  Node node;
  node.tokensKnownAtOnce = GetParam();
  node.start();
  for (const char* auth : {"", "Bearer owner-token", "Bearer bad-token"}) {
    for (const char* method : {"POST", "HEAD", "DELETE"}) {
      auto res = node.call(method, "/v1/health", auth);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 405) << method << " [" << auth << "]";
      EXPECT_EQ(res->headers.get("Allow"), "GET") << method;
      // A reply to HEAD carries no body, so there is only the status and the Allow field to
      // compare.
      if (std::string_view(method) != "HEAD") EXPECT_EQ(res->body, "method not allowed\n") << method;
    }
  }
  auto proxied = node.call("DELETE", "/v1/models", "Bearer owner-token");
  ASSERT_TRUE(proxied) << proxied.error().message();
  // What the backend answers to DELETE is its own affair. The node must not refuse the method
  // itself, and the count below shows that the request was passed on.
  EXPECT_NE(proxied->status, 405);
  EXPECT_EQ(node.ollama.http().count("DELETE", "/v1/models"), 1u);
}

TEST_P(AINodeProxy, StreamedChatArrivesPieceByPieceWithoutTheMeshToken) {
  Node node;
  node.tokensKnownAtOnce = GetParam();
  node.start();
  // Must come before the request is sent, or the whole stream could arrive before the test looks
  // at it.
  node.ollama.chat().holdLastChunk();
  auto client = hosted::pinnedClient(node.server->certFingerprint());
  net::ClientRequest req;
  req.method = "POST";
  req.url = node.url("/v1/chat/completions?trace=1");
  req.headers.set("Authorization", "Bearer owner-token");
  req.headers.set("Content-Type", "application/json");
  // Fields the Connection field names are for this hop only.
  req.headers.set("Connection", "keep-alive, X-Hop-Only");
  req.headers.set("X-Hop-Only", "1");
  req.headers.set("X-End-To-End", "1");
  req.body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto res = client->send(Context(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ((*res)->status, 200);
  EXPECT_EQ((*res)->headers.get("Content-Type"), "text/event-stream");

  // The backend holds its last piece: the earlier ones must already be here.
  std::string got;
  char buf[4096];
  // Pieces may be split or joined on the way, so the text is gathered until the marker shows up
  // instead of comparing single reads. A proxy that buffered the whole reply would get stuck here,
  // because the last piece is released only after this loop.
  while (got.find("lo ") == std::string::npos) {
    auto n = (*res)->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "stream ended before the held piece was released";
    got.append(buf, *n);
  }
  // This word belongs to the held piece. Seeing it now would mean that the hold did not work and
  // the loop above proved nothing.
  EXPECT_EQ(got.find("there"), std::string::npos);
  node.ollama.chat().releaseLastChunk();
  auto rest = (*res)->readAll();
  ASSERT_TRUE(rest);
  got += *rest;
  EXPECT_NE(got.find("there"), std::string::npos);
  EXPECT_NE(got.find("data: [DONE]"), std::string::npos);

  auto seen = node.ollama.http().requests("POST", "/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  // The node drops the token itself, and X-Hop-Only goes because the Connection field named it.
  // X-End-To-End was not named there, so it must survive, as must the query string.
  EXPECT_FALSE(seen[0].headers.has("Authorization"));
  EXPECT_FALSE(seen[0].headers.has("X-Hop-Only"));
  EXPECT_EQ(seen[0].headers.get("X-End-To-End"), "1");
  EXPECT_EQ(seen[0].rawQuery, "trace=1");
}

TEST(AINode, HeartbeatReportsAtOnceThenEveryMinute) {
  Node node;
  node.start();
  // The first report comes without the clock moving. Waiting for it ensures that the empty model
  // list was already read before a model is added, and waiting for the timer ensures that the
  // advance below has a pending pause to end.
  ASSERT_TRUE(node.reporter->waitFor(1));
  ASSERT_TRUE(node.clock.waitForTimers(1));
  node.ollama.addModel({"phi3:mini"});
  node.clock.advance(60s);
  ASSERT_TRUE(node.reporter->waitFor(2));
  auto updates = node.reporter->reports();
  const auto& first = updates[0];
  EXPECT_EQ(first.listenPort, node.server->port());
  EXPECT_EQ(first.certSha256, node.server->certFingerprint());
  ASSERT_TRUE(first.models.has_value());
  EXPECT_TRUE(first.models->empty()) << "an Ollama without models reports []";
  // 16 shifted by 30 is 17179869184 bytes, or 16 GiB; the LL suffix keeps the shift from
  // overflowing a 32-bit int.
  EXPECT_EQ(first.resources.ramBytes, 16LL << 30);
  EXPECT_EQ(first.resources.gpu, "RTX 4090");
  EXPECT_EQ(first.resources.freeDiskBytes, 100);
  // Each report asks the backend for its models again, so the one added between the two reports
  // appears in the second.
  EXPECT_EQ(updates[1].models->size(), 1u);
}

TEST_P(AINodeProxy, BackendGoneWhileServingGives502AndHealthWithoutModels) {
  Node node;
  node.tokensKnownAtOnce = GetParam();
  node.ollama.addModel({"llama3:8b"});
  node.start();
  // One proxied request first, so that the proxy holds a connection that then goes dead.
  auto before = node.call("GET", "/v1/models", "Bearer owner-token");
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->status, 200);
  node.ollama.http().stop();

  for (const auto& [method, path] : {std::pair{"GET", "/v1/models"}, {"POST", "/v1/chat/completions"}}) {
    auto res = node.call(method, path, "Bearer owner-token", R"({"model":"m","messages":[]})");
    ASSERT_TRUE(res) << path << ": " << res.error().message();
    EXPECT_EQ(res->status, 502) << method << " " << path;
  }
  auto health = node.call("GET", "/v1/health", "");
  ASSERT_TRUE(health) << health.error().message();
  // A failed model listing does not fail the health reply; it only leaves the list out.
  EXPECT_EQ(health->status, 200);
  auto j = nlohmann::json::parse(health->body);
  // The key has to be checked first: indexing a non-const JSON object with a missing key inserts a
  // null, so is_null alone would pass even if the field had been dropped.
  EXPECT_TRUE(j.contains("models") && j["models"].is_null()) << health->body;
}

TEST(AINode, OpenAIBackendListsItsModelsThroughTheNode) {
  Node node;
  testing::FakeOpenAI openai({"local-model", "other-model"});
  auto c = node.config();
  c.backend = "openai";
  c.upstream = openai.url();
  node.start(c);

  auto res = node.call("GET", "/v1/models", "Bearer owner-token");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  // With exceptions turned off, a body that is not JSON gives a discarded value, so the next
  // assertion fails and prints the body instead of the test throwing.
  auto list = nlohmann::json::parse(res->body, nullptr, false);
  ASSERT_TRUE(list.is_object()) << res->body;
  ASSERT_EQ(list["data"].size(), 2u) << res->body;
  // The proxied reply keeps the backend's own form, with "id" under "data", while the health reply
  // below lists the same models under "name".
  EXPECT_EQ(list["data"][0]["id"], "local-model");

  auto health = nlohmann::json::parse(node.call("GET", "/v1/health", "")->body);
  EXPECT_EQ(health["backend"], "openai");
  ASSERT_EQ(health["models"].size(), 2u);
  EXPECT_EQ(health["models"][1]["name"], "other-model");

  EXPECT_EQ(node.ollama.http().requests().size(), 0u) << "the Ollama default was asked despite the openai backend";
  // This covers the node's own start check and model listings as well as the proxied call.
  for (const auto& r : openai.http().requests()) EXPECT_FALSE(r.headers.has("Authorization")) << r.path;
}

TEST(AINode, StartFailures) {
  {
    Node node;
    auto c = node.config();
    c.backend = "openai";
    c.upstream = "";
    EXPECT_EQ(Server::start(node.ctx, c).error().message(), "backend \"openai\" requires an upstream URL");
    // The missing upstream is found before any ping, and the Ollama default is not used in its
    // place.
    EXPECT_EQ(node.ollama.http().requests().size(), 0u);
  }
  {
    Node node;
    auto c = node.config();
    std::string url = node.ollama.url();
    node.ollama.http().stop();
    auto s = Server::start(node.ctx, c);
    ASSERT_FALSE(s);
    // Only the node's own prefix is compared, since the rest is the text of the connection error.
    EXPECT_TRUE(s.error().message().starts_with("ai backend ollama at " + url + " unreachable: ")) << s.error().message();
  }
}

// Without fixed hardware figures the node asks the machine through the runner it was given.
TEST(AINode, HardwareQueriesRunThroughTheConfiguredRunner) {
  Node node;
  auto c = node.config();
  c.hardware = nullptr;
  // Neither hardware nor a runner is set at this point, and start refuses that before it contacts
  // the backend.
  EXPECT_EQ(Server::start(node.ctx, c).error().message(), "ai node: process runner required");

  auto runner = std::make_shared<platform::FakeProcessRunner>();
  runner->on(platform::nvidiaSmiArgv(), {.output = "RTX 3060, 12288\n"});
  c.runner = runner;
  node.start(c);
  ASSERT_TRUE(node.reporter->waitFor(1));
  // The graphics query runs once, during start. Reports reuse that result and measure only the
  // free disk space again, which does not go through the runner.
  EXPECT_EQ(runner->argvs(), std::vector<std::vector<std::string>>{platform::nvidiaSmiArgv()});
  auto reports = node.reporter->reports();
  EXPECT_EQ(reports[0].resources.gpu, "RTX 3060");
  // The tool's figure is in MiB: 12288 shifted by 20 is 12884901888 bytes, or 12 GiB.
  EXPECT_EQ(reports[0].resources.vramBytes, 12288LL << 20);
}

TEST(AINode, CancelEndsServingWithoutError) {
  Node node;
  node.start();
  node.ctx.cancel();
  // Ending the context is the normal way to stop, so serving must return success and not the
  // context's error.
  EXPECT_TRUE(node.stopServing());
}

}  // namespace
}  // namespace cv::ai
