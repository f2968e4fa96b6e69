// Streamed replies through the running gateway event by event, replies cut by a client that
// leaves, and bad input of every kind while good requests go on being answered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "gateway/pipeline_test_util.hpp"
#include "hosted/pinned.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"

namespace cv::gateway {
namespace {

using namespace std::chrono_literals;
using test::LiveGateway;
using testing::FakeHttpServer;
using testing::Reply;

// Reads from a streamed reply until `marker` arrived; false when the body ended or failed first.
bool readUntil(net::Response& resp, std::string& got, std::string_view marker) {
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    auto n = resp.read(buf, sizeof buf);
    if (!n || *n == 0) return false;
    got.append(buf, *n);
  }
  return true;
}

struct Streaming {
  testing::FakeOpenAI model;
  LiveGateway g;
  std::unique_ptr<net::Client> client;
  Streaming() {
    g.providers({{"openai", test::cloudJson(model.url() + "/v1")}});
    g.routes({{"routes", Json::object()}, {"cache", {{"enabled", true}, {"ttl_sec", 600}}}});
    g.meter();
    g.start();
    client = hosted::pinnedClient(g.gateway->certFingerprint());
  }
  Result<std::unique_ptr<net::Response>> open(const Context& ctx, const std::string& body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = g.url("/v1/chat/completions");
    req.headers.set("Authorization", std::string("Bearer ") + test::kOwnerToken);
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    return client->send(ctx, std::move(req));
  }
};

// The fake holds its last event back until released: the earlier ones must reach the
// client before that, so the gateway cannot be holding the reply.
TEST(PipelineStreaming, EventsReachTheClientBeforeTheStreamEnds) {
  Streaming s;
  s.model.chat().holdLastChunk();
  auto resp = s.open(Context().withTimeout(30s), R"({"model":"gpt","messages":[{"role":"user","content":"hi"}],"stream":true})");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->headers.get("Content-Type"), "text/event-stream");
  std::string got;
  ASSERT_TRUE(readUntil(**resp, got, R"("content":"lo ")")) << got;
  EXPECT_EQ(got.find("there"), std::string::npos) << "the held event cannot have arrived yet";
  s.model.chat().releaseLastChunk();
  ASSERT_TRUE(readUntil(**resp, got, "data: [DONE]")) << got;
  EXPECT_NE(got.find(R"("content":"there")"), std::string::npos);
}

// A client that leaves in the middle of a reply ends the upstream exchange, and the part it
// got is not cached: the same request later goes upstream again.
TEST(PipelineStreaming, AReplyCutByTheClientIsNotCached) {
  Streaming s;
  const std::string whole = R"({"id":"x","choices":[{"message":{"content":"complete"}}]})";
  s.model.http().once("POST", "/v1/chat/completions",
                      std::move(Reply(200).header("Content-Type", "application/json").chunk(R"({"id":"x",)").stall()));
  s.model.http().on("POST", "/v1/chat/completions", Reply(200).header("Content-Type", "application/json").body(whole));
  const std::string body = R"({"model":"gpt","messages":[]})";
  {
    Context leaving = Context().withTimeout(30s);
    auto resp = s.open(leaving, body);
    ASSERT_TRUE(resp) << resp.error().message();
    std::string got;
    ASSERT_TRUE(readUntil(**resp, got, R"("id":"x",)"));
    leaving.cancel();
  }
  // The inference record is sent once the request is over, the cache decision made.
  auto records = s.g.usage(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], 502) << "a reply the upstream never finished";

  auto again = s.g.post("/v1/chat/completions", body);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->headers.has("X-CV-Cache"));
  EXPECT_EQ(again->body, whole);
  EXPECT_EQ(s.model.http().count("POST", "/v1/chat/completions"), 2u);
  EXPECT_EQ(s.g.post("/v1/chat/completions", body)->headers.get("X-CV-Cache"), "HIT") << "a whole reply is cached";
}

// Bad requests and bad upstreams while good requests keep being answered.
TEST(PipelineStreaming, BadInputAndBadUpstreamsLeaveOtherRequestsServed) {
  FakeHttpServer good, stall, reset, junk;
  good.on("POST", "/v1/chat/completions", Reply(200).header("Content-Type", "application/json").body(R"({"ok":1})"));
  stall.on("POST", "/v1/chat/completions", std::move(Reply(200).header("Content-Type", "application/json").chunk("").stall()));
  reset.on("POST", "/v1/chat/completions", std::move(Reply(200).reset()));
  const std::string junkStream = "data: {not json\n\nevent: ?\ndata\n\n\n: comment only";
  junk.on("POST", "/v1/chat/completions", std::move(Reply(200).header("Content-Type", "text/event-stream").chunk(junkStream)));
  LiveGateway g;
  g.cfg.route.timeoutSec = 5;  // on the test's clock
  g.providers({{"good", test::cloudJson(good.url() + "/v1")},
               {"stall", test::cloudJson(stall.url() + "/v1")},
               {"reset", test::cloudJson(reset.url() + "/v1")},
               {"junk", test::cloudJson(junk.url() + "/v1")},
               {"azure", test::cloudJson(good.url(), "api_key_header", "azure")}});
  g.start();

  // One request hangs on a stalled upstream for the whole test.
  Result<net::Client::Full> stalled = fail("not run");
  std::thread hanging([&] { stalled = g.post("/v1/chat/completions", R"({"model":"stall/m"})"); });
  ASSERT_TRUE(stall.waitForRequests(1));

  struct Bad {
    std::string what, body;
    int status;
    std::string error;  // start of the error text
  } bad[] = {
      {"malformed JSON", R"({"model": "good/m", )", 400, "missing \"model\" in request"},
      {"100 MiB", R"({"model":"good/m","x":")" + std::string(100u << 20, 'x') + "\"}", 413, "request body too large"},
      {"path characters", R"({"model":"azure/a/../b"})", 400, "model \"a/../b\" cannot name an Azure deployment"},
      {"unknown route", R"({"model":"no-such-route"})", 400, "model \"no-such-route\" not on any AI server"},
      {"resetting upstream", R"({"model":"reset/m"})", 502, "all targets failed: reset: "},
  };
  std::atomic<int> goodAnswers{0};
  std::thread goods([&] {
    for (int i = 0; i < 20; ++i) {
      auto res = g.post("/v1/chat/completions", R"({"model":"good/m"})");
      if (res && res->status == 200 && res->body == R"({"ok":1})") ++goodAnswers;
    }
  });
  for (const auto& b : bad) {
    auto res = g.post("/v1/chat/completions", b.body);
    ASSERT_TRUE(res) << b.what << ": " << res.error().message();
    EXPECT_EQ(res->status, b.status) << b.what;
    auto text = Json::parse(res->body, nullptr, false);
    ASSERT_TRUE(text.is_object()) << b.what << ": " << res->body.substr(0, 200);
    EXPECT_TRUE(text["error"].get<std::string>().starts_with(b.error)) << b.what << ": " << text.dump();
  }
  // A malformed event stream is passed on as it came: the gateway does not parse events.
  auto junkReply = g.post("/v1/chat/completions", R"({"model":"junk/m","stream":true})");
  ASSERT_TRUE(junkReply);
  EXPECT_EQ(junkReply->status, 200);
  EXPECT_EQ(junkReply->body, junkStream);
  goods.join();
  EXPECT_EQ(goodAnswers.load(), 20);

  // The stalled one ends with its attempt's time limit, as a failed target.
  g.clock.advance(6s);
  hanging.join();
  ASSERT_TRUE(stalled) << stalled.error().message();
  EXPECT_EQ(stalled->status, 502);
  EXPECT_NE(stalled->body.find("upstream reply failed"), std::string::npos) << stalled->body;
}

}  // namespace
}  // namespace cv::gateway
