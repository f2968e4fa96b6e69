// Requests the gateway's event loop forwards itself: a caller known at once, with a plain
// request, goes straight to its target, and must come out exactly as the handler would
// serve it: the same reply, usage records, failover and error answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/pipeline_test_util.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::gateway {
namespace {

using test::LiveGateway;
using testing::FakeHttpServer;
using testing::Reply;

const std::string kAnswer = R"({"id":"c1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
const std::string kStream = "data: {\"choices\":[{\"delta\":{\"content\":\"h\"}}]}\n\n"
                            "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n"
                            "data: [DONE]\n\n";

Json cloud(const std::string& provider, const std::string& model, int64_t timeoutMs = 0) {
  Json t = {{"type", "cloud"}, {"provider", provider}, {"model", model}};
  if (timeoutMs > 0) t["timeout_ms"] = timeoutMs;
  return t;
}

// Two providers at plain-HTTP fakes; the caller's token checked once before the cases, so
// that every case's request is one the loop may take.
struct LoopSetup {
  FakeHttpServer first;
  FakeHttpServer second;
  LiveGateway g;
  explicit LoopSetup(const std::string& firstBase = "") {
    g.providers({{"first", test::cloudJson(firstBase.empty() ? first.url() + "/v1" : firstBase)},
                 {"second", test::cloudJson(second.url() + "/v1")}});
    g.meter();
  }
  void start(const Json& routes) {
    g.routes({{"routes", routes}});
    g.start();
    auto models = g.get("/v1/models");
    ASSERT_TRUE(models && models->status == 200);
  }
  uint64_t onLoop() { return g.gateway->pipeline().loopForwards(); }
};

TEST(GatewayLoop, KnownCallersArePassedOnTheLoopWithTheHandlersRecords) {
  struct Case {
    std::string what;
    Reply reply;
    std::string body;
    std::string contentType;
    int promptTokens;
  };
  std::vector<Case> cases;
  cases.push_back({"whole JSON", std::move(Reply(200).header("Content-Type", "application/json").body(kAnswer)),
                   kAnswer, "application/json", 7});
  cases.push_back({"event stream in pieces", std::move(Reply(200).header("Content-Type", "text/event-stream")
                                                           .chunk(kStream.substr(0, 40)).chunk(kStream.substr(40))),
                   kStream, "text/event-stream", 5});
  cases.push_back({"a client error as sent", std::move(Reply(400).header("Content-Type", "application/json")
                                                           .body(R"({"error":{"message":"bad"}})")),
                   R"({"error":{"message":"bad"}})", "application/json", 0});
  LoopSetup s;
  s.start({{"alias", {{"targets", Json::array({cloud("first", "real-model")})}}}});
  size_t records = 0;
  for (auto& c : cases) {
    s.first.on("POST", "/v1/chat/completions", c.reply);
    uint64_t before = s.onLoop();
    net::Headers extra;
    extra.set("X-Caller-Secret", "stays-here");
    auto res = s.g.post("/v1/chat/completions", R"({"model":"alias","user":"end-user-1"})", test::kOwnerToken, extra);
    ASSERT_TRUE(res) << c.what << ": " << res.error().message();
    EXPECT_EQ(s.onLoop(), before + 1) << c.what << ": served on the event loop";
    EXPECT_EQ(res->status, c.reply.status()) << c.what;
    EXPECT_EQ(res->body, c.body) << c.what;
    EXPECT_EQ(res->headers.get("Content-Type"), c.contentType) << c.what;

    auto sent = s.first.requests("POST", "/v1/chat/completions").back();
    EXPECT_EQ(Json::parse(sent.body)["model"], "real-model") << c.what << ": the route's model goes upstream";
    EXPECT_EQ(sent.headers.get("Authorization"), "Bearer k-" + s.first.url() + "/v1") << c.what;
    EXPECT_FALSE(sent.headers.has("X-Caller-Secret")) << c.what << ": the caller's fields stay here";

    auto usage = s.g.usage(++records);
    ASSERT_EQ(usage.size(), records) << c.what;
    const Json& r = usage.back();
    EXPECT_EQ(r["provider"], "first") << c.what;
    EXPECT_EQ(r["model"], "real-model") << c.what;
    EXPECT_EQ(r["route"], "alias") << c.what;
    EXPECT_EQ(r["end_user"], "end-user-1") << c.what;
    EXPECT_EQ(r["status"], c.reply.status()) << c.what;
    EXPECT_EQ(r["prompt_tokens"], c.promptTokens) << c.what;
  }
}

// The first target fails before any of its reply went out: it is asked once, and the
// handler goes on with the next candidate as if it had made that attempt itself.
TEST(GatewayLoop, ATargetFailingBeforeItsReplyIsAskedOnceThenTheNextServes) {
  int closedPort = 0;
  {
    FakeHttpServer gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string what;
    std::string model;
    std::optional<Reply> firstReply;  // none: the first target is not listening
  };
  std::vector<Case> cases;
  cases.push_back({"503", "pair", Reply(503).body("busy")});
  cases.push_back({"404 with a candidate after it", "pair", Reply(404).body("{}")});
  cases.push_back({"no reply within the attempt limit", "slow", Reply(200).stall()});
  cases.push_back({"broken before the head", "pair", Reply(200).reset()});
  for (auto& c : cases) {
    LoopSetup s;
    s.first.on("POST", "/v1/chat/completions", *c.firstReply);
    s.second.on("POST", "/v1/chat/completions", Reply(200).header("Content-Type", "application/json").body(kAnswer));
    s.start({{"pair", {{"targets", Json::array({cloud("first", "m1"), cloud("second", "m2")})}}},
             {"slow", {{"targets", Json::array({cloud("first", "m1", 300), cloud("second", "m2")})}}}});
    auto res = s.g.post("/v1/chat/completions", R"({"model":")" + c.model + "\"}");
    ASSERT_TRUE(res) << c.what << ": " << res.error().message();
    EXPECT_EQ(s.onLoop(), 1u) << c.what;
    EXPECT_EQ(res->status, 200) << c.what << ": " << res->body;
    EXPECT_EQ(res->body, kAnswer) << c.what;
    EXPECT_EQ(s.first.count("POST", "/v1/chat/completions"), 1u) << c.what << ": the failed target is not asked again";
    auto usage = s.g.usage(1);
    ASSERT_EQ(usage.size(), 1u) << c.what;
    EXPECT_EQ(usage.back()["provider"], "second") << c.what;
    s.first.release();
  }

  // A target that is not there at all, and then no other: the handler's 502 with the cause.
  LoopSetup s("http://127.0.0.1:" + std::to_string(closedPort) + "/v1");
  s.start({{"alone", {{"targets", Json::array({cloud("first", "m1")})}}}});
  auto res = s.g.post("/v1/chat/completions", R"({"model":"alone"})");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(s.onLoop(), 1u);
  EXPECT_EQ(res->status, 502);
  EXPECT_TRUE(res->body.starts_with(R"({"error":"all targets failed: first: )")) << res->body;
}

// After the target's status line the request is this target's: a failure before any byte
// went out is a 502 naming it, one after is a cut reply; both are metered as errors.
TEST(GatewayLoop, AReplyBrokenAfterItsHeadIsA502OrACutReplyMeteredAsAnError) {
  struct Case {
    std::string what;
    Reply reply;
    bool headSent;
  };
  std::vector<Case> cases;
  cases.push_back({"closed after the head", std::move(Reply(200).header("Content-Type", "application/json").closeMidBody("", 500)), false});
  cases.push_back({"short body", std::move(Reply(200).header("Content-Type", "application/json").closeMidBody(R"({"id":)", 500)), true});
  cases.push_back({"stream reset", std::move(Reply(200).header("Content-Type", "text/event-stream")
                                                 .chunk("data: {\"a\":1}\n\n").reset()), true});
  LoopSetup s;
  s.start({{"pair", {{"targets", Json::array({cloud("first", "m1"), cloud("second", "m2")})}}}});
  size_t records = 0;
  for (auto& c : cases) {
    s.first.on("POST", "/v1/chat/completions", c.reply);
    uint64_t before = s.onLoop();
    auto res = s.g.post("/v1/chat/completions", R"({"model":"pair"})");
    EXPECT_EQ(s.onLoop(), before + 1) << c.what;
    test::expectBrokenReply(res, c.headSent, c.what);
    auto usage = s.g.usage(++records);
    ASSERT_EQ(usage.size(), records) << c.what;
    EXPECT_EQ(usage.back()["status"], 502) << c.what;
    EXPECT_EQ(usage.back()["provider"], "first") << c.what;
  }
  EXPECT_EQ(s.second.count("POST", "/v1/chat/completions"), 0u) << "no failover once the target answered";
}

}  // namespace
}  // namespace cv::gateway
