// The inference pipeline end to end: a running gateway over HTTPS in front of fake cloud
// providers and AI node servers, with a fake control server for keys, routes, allowance and
// usage.
#include "gateway/pipeline.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "gateway/pipeline_test_util.hpp"
#include "gateway/side_buffers.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::gateway {
namespace {

using namespace std::chrono_literals;
using test::LiveGateway;
using testing::FakeHttpServer;
using testing::Reply;

// Served by default from the fakes and compared byte for byte, so a gateway that parsed and
// rewrote a reply would fail on key order or spacing alone. The usage block is consistent (7 + 3 =
// 10), which gives metering a real reply to read.
const std::string kAnswer =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}],)"
    R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";

Reply jsonReply(int status = 200, std::string body = kAnswer) {
  // The setters work in place on the temporary Reply, and the std::move lets the return value take
  // over its contents instead of copying them.
  return std::move(Reply(status).header("Content-Type", "application/json").body(std::move(body)));
}

Json target(const std::string& type, const std::string& provider, const std::string& model) {
  // A local target carries no "provider" key at all, rather than an empty one; callers ask for
  // that by passing "" as the provider.
  Json t = {{"type", type}, {"model", model}};
  if (!provider.empty()) t["provider"] = provider;
  return t;
}

// A body of exactly `size` bytes that names `model`.
std::string paddedBody(const std::string& model, size_t size) {
  std::string head = R"({"model":")" + model + R"(","pad":")";
  // The 2 stands for the closing quote and brace. For the model "gpt" the head is 22 bytes, so a
  // size of 100 gives 22 + 76 + 2. The size must be at least the head plus 2: below that the
  // unsigned subtraction wraps round and the string constructor throws.
  std::string body = head + std::string(size - head.size() - 2, 'x') + "\"}";
  return body;
}

// One cloud provider ("openai" unless named) at a plain-HTTP fake, with an OpenAI-style API.
struct CloudSetup {
  // Both fakes are declared before the gateway, so they are destroyed after it: members go in
  // reverse order, and the gateway never outlives the servers its provider URLs point at.
  FakeHttpServer openai;
  FakeHttpServer anthropic;
  LiveGateway g;
  CloudSetup() {
    // The "azure" provider shares the "openai" fake, at its root instead of under /v1. A request
    // for an Azure deployment that wrongly got through would therefore show up in
    // openai.requests().
    g.providers({{"openai", test::cloudJson(openai.url() + "/v1")},
                 {"anthropic", test::cloudJson(anthropic.url() + "/v1")},
                 {"azure", test::cloudJson(openai.url(), "api_key_header", "azure", "2024-06-01")}});
  }
};

// Runs each body through one gateway and splits on the expected error: an accepted body must reach
// the fake unchanged and bring back its reply, while a refused one must get the exact error text.
// The running count of accepted cases is what shows that no refused body slipped through.
TEST(Pipeline, BodyLimitAndRequestChecks) {
  CloudSetup s;
  s.openai.on("POST", "/v1/chat/completions", jsonReply());
  s.g.start();
  // The cases pin down which check answers. A body cut off after "openai/gpt" does name a model,
  // yet it gets the missing-model error, because a body that does not parse yields no model. For
  // "azure/../admin" the error quotes only the part after the provider, "../admin".
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string error;  // "" when the request goes through
  } cases[] = {
      {"exactly 20 MiB", paddedBody("gpt", kMaxInferenceBody), 200, ""},
      {"one byte more", paddedBody("gpt", kMaxInferenceBody + 1), 413, "request body too large"},
      {"100 MiB", paddedBody("gpt", 100u << 20), 413, "request body too large"},
      {"no model", R"({"messages":[]})", 400, R"(missing "model" in request)"},
      {"empty model", R"({"model":""})", 400, R"(missing "model" in request)"},
      {"model not a string", R"({"model":5})", 400, R"(missing "model" in request)"},
      {"malformed JSON", R"({"model":"openai/gpt",)", 400, R"(missing "model" in request)"},
      {"unknown provider", R"({"model":"nope/x"})", 400,
       R"(no API key for provider "nope" — add one in the dashboard (model "x"))"},
      {"path characters for a deployment", R"({"model":"azure/../admin"})", 400,
       R"(model "../admin" cannot name an Azure deployment: it holds "/")"},
  };
  size_t upstreamCalls = 0;
  for (const auto& c : cases) {
    auto res = s.g.post("/v1/chat/completions", c.body);
    ASSERT_TRUE(res) << c.what << ": " << res.error().message();
    // The body is cut to 200 bytes in the message so that a failing case prints something
    // readable.
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body.substr(0, 200);
    if (c.error.empty()) {
      ++upstreamCalls;
      EXPECT_EQ(res->body, kAnswer) << c.what;
      auto got = s.openai.requests("POST", "/v1/chat/completions");
      // Compared with the count kept here, so a request sent twice fails just as one never sent
      // does. It is an ASSERT because got.back() on an empty list would be undefined.
      ASSERT_EQ(got.size(), upstreamCalls) << c.what;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of up to 20 MiB,
      // which EXPECT_EQ would do.
      EXPECT_TRUE(got.back().body == c.body) << c.what << ": the body reaches the target unchanged";
    } else {
      // Building the expectation with dump() escapes the quotes inside the error text, for example
      // {"error":"missing \"model\" in request"}, and the handler's replies end in a newline.
      EXPECT_EQ(res->body, Json({{"error", c.error}}).dump() + "\n") << c.what;
    }
  }
  // Taken without a method or path, so a refused request that went to some other path would be
  // counted too.
  EXPECT_EQ(s.openai.requests().size(), upstreamCalls) << "a refused request never went upstream";
}

// Follows cache entries through their life: stored by a miss, returned on an identical request,
// kept apart by path, skipped for streams and dropped after the time to live. A missing X-CV-Cache
// header marks a reply that came from upstream, and the fake's counts confirm it independently.
TEST(Pipeline, IdenticalRequestsHitTheCacheOnceRelayedWholeAndPerPath) {
  CloudSetup s;
  s.g.routes({{"routes", Json::object()}, {"cache", {{"enabled", true}, {"ttl_sec", 60}}}});
  s.g.meter();
  s.openai.on("POST", "/v1/chat/completions", jsonReply());
  // A different body from the chat path, so an entry returned for the wrong path would show in the
  // text as well as in the header.
  s.openai.on("POST", "/v1/completions", jsonReply(200, R"({"choices":[{"text":"other"}]})"));
  s.g.start();
  const std::string body = R"({"model":"openai/gpt","messages":[{"role":"user","content":"hi"}]})";

  auto first = s.g.post("/v1/chat/completions", body);
  auto second = s.g.post("/v1/chat/completions", body);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->headers.has("X-CV-Cache"));
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->headers.get("X-CV-Cache"), "HIT");
  EXPECT_EQ(second->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(second->body, kAnswer);
  EXPECT_EQ(s.openai.count("POST", "/v1/chat/completions"), 1u) << "the hit made no upstream call";

  // The same body on another path is another entry.
  auto other = s.g.post("/v1/completions", body);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->headers.has("X-CV-Cache"));
  EXPECT_EQ(other->body, R"({"choices":[{"text":"other"}]})");
  EXPECT_EQ(s.openai.count("POST", "/v1/completions"), 1u);
  EXPECT_EQ(s.g.post("/v1/completions", body)->headers.get("X-CV-Cache"), "HIT");

  // A streamed request is never cached.
  const std::string streamed = R"({"model":"openai/gpt","stream":true})";
  // This replaces the JSON reply on the chat path. From here on a JSON answer there could only
  // come from the cache.
  s.openai.on("POST", "/v1/chat/completions",
              std::move(Reply(200).header("Content-Type", "text/event-stream").chunk("data: {}\n\n").chunk("data: [DONE]\n\n")));
  // Two rounds are needed: the first could not show a hit even if streams were stored, the second
  // would.
  for (int i = 0; i < 2; ++i) {
    auto res = s.g.post("/v1/chat/completions", streamed);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->headers.has("X-CV-Cache"));
  }
  // One call from the first JSON request plus the two streamed ones; the JSON hit in between added
  // none.
  EXPECT_EQ(s.openai.count("POST", "/v1/chat/completions"), 3u);

  // Entries end with the route store's time to live.
  s.g.clock.advance(61s);
  // 61 seconds have passed on the test's clock against a time to live of 60, so the entry that
  // gave a hit a moment ago no longer counts and the request goes upstream.
  EXPECT_FALSE(s.g.post("/v1/completions", body)->headers.has("X-CV-Cache"));
  EXPECT_EQ(s.openai.count("POST", "/v1/completions"), 2u);

  // The cache hit is metered as one, with the tokens of the stored reply.
  auto records = s.g.usage(7);
  // Seven requests were made: two JSON ones on the chat path, two on the completions path, two
  // streams and the one after expiry. The second of each JSON pair was a hit, which gives the 2
  // expected below.
  int hits = 0;
  for (const auto& rec : records) {
    if (rec["provider"] != "cache") continue;
    ++hits;
    EXPECT_EQ(rec["status"], 200);
    // No target was chosen for a hit, so the record keeps the name the caller asked for. A request
    // served upstream records the target's own model instead, "gpt" for "openai/gpt".
    EXPECT_EQ(rec["model"], "openai/gpt");
    EXPECT_EQ(rec["route"], "openai/gpt");
  }
  EXPECT_EQ(hits, 2);
}

// A route of a local model on another device's node and a cloud model, and keys scoped
// in different ways.
TEST(Pipeline, KeyScopeNarrowsTheCandidatesOrRefuses) {
  // The node speaks TLS, and its certificate fingerprint is handed over with its URL in the server
  // list below.
  FakeHttpServer::Options tls;
  tls.tls = true;
  FakeHttpServer node(tls);
  node.on("POST", "/v1/chat/completions", jsonReply(200, R"({"from":"node"})"));
  CloudSetup s;
  s.openai.on("POST", "/v1/chat/completions", jsonReply(200, R"({"from":"openai"})"));
  s.g.servers(Json::array({test::serverJson("d2", "desk", node.url(), node.fingerprint(), {"llama3"})}));
  // The local model comes first and the two targets answer with different bodies, so the reply
  // alone tells whether a key's scope removed the first candidate.
  s.g.routes({{"routes", {{"mix", {{"targets", Json::array({target("local", "", "llama3"),
                                                             target("cloud", "openai", "gpt-4o")})}}}}}});
  // These four scopes cover a provider list that keeps one candidate, one that keeps none, a route
  // list, and empty lists. Empty lists restrict nothing, so "cvgwk_empty" must behave like the
  // owner's token and reach the node.
  s.g.keys.setKey("cvgwk_openai", 200, R"({"user_id":"u-owner","allow_providers":["openai"]})");
  s.g.keys.setKey("cvgwk_other", 200, R"({"user_id":"u-owner","allow_providers":["anthropic"]})");
  s.g.keys.setKey("cvgwk_routes", 200, R"({"user_id":"u-owner","allow_routes":["mix"]})");
  s.g.keys.setKey("cvgwk_empty", 200, R"({"user_id":"u-owner","allow_routes":[],"allow_providers":[]})");
  s.g.start();
  struct Case {
    std::string key, model;
    int status;
    std::string body;
  } cases[] = {
      {"cvgwk_openai", "mix", 200, R"({"from":"openai"})"},
      {"cvgwk_other", "mix", 403,
       R"({"error":"this API key is not allowed to use the provider(s) for \"mix\""})" "\n"},
      {"cvgwk_routes", "mix", 200, R"({"from":"node"})"},
      {"cvgwk_routes", "openai/gpt-4o", 403, R"({"error":"this API key is not allowed to use \"openai/gpt-4o\""})" "\n"},
      {"cvgwk_empty", "mix", 200, R"({"from":"node"})"},
      {test::kOwnerToken, "mix", 200, R"({"from":"node"})"},
  };
  // For "cvgwk_openai" the node is dropped and "openai" answers; for "cvgwk_other" nothing is left
  // and the reply is 403. "cvgwk_routes" may use "mix" with its targets intact, but not
  // "openai/gpt-4o", even though that is one of the targets behind "mix".
  for (const auto& c : cases) {
    auto res = s.g.post("/v1/chat/completions", R"({"model":")" + c.model + R"("})", c.key);
    ASSERT_TRUE(res) << c.key << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.key << " " << c.model;
    EXPECT_EQ(res->body, c.body) << c.key << " " << c.model;
  }
  auto toOpenai = s.openai.requests("POST", "/v1/chat/completions");
  // Just one of the six cases may reach this provider: the key narrowed to it. The check also
  // guards the index below.
  ASSERT_EQ(toOpenai.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(toOpenai[0].body)["model"], "gpt-4o") << "the narrowed route's own model";
}

// The control server denies the caller, and the gateway must turn that into a 429 carrying the
// given reason, without calling the provider. The second request comes 5 seconds later on the
// test's clock and must be answered from the remembered denial.
TEST(Pipeline, AllowanceDenialIs429AndAskedOnceWhileCached) {
  CloudSetup s;
  s.openai.on("POST", "/v1/chat/completions", jsonReply());
  s.g.control().replyJson("GET", test::kAllowancePath, 200, {{"allowed", false}, {"reason", "over the team budget"}});
  s.g.allowance();
  s.g.start();
  for (int i = 0; i < 2; ++i) {
    auto res = s.g.post("/v1/chat/completions", R"({"model":"openai/gpt-4o"})");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->body, R"({"error":"over the team budget"})" "\n");
    s.g.clock.advance(5s);
  }
  auto asked = s.g.control().requests("GET", test::kAllowancePath);
  ASSERT_EQ(asked.size(), 1u) << "the denial is cached";
  // The model is asked about under its provider's name, with the slash percent-encoded so that it
  // stays inside one query value.
  EXPECT_EQ(asked[0].rawQuery, "models=openai%2Fgpt-4o&providers=openai");
  EXPECT_EQ(s.openai.requests().size(), 0u);
}

// Failover: a 404 from a candidate that is not the last moves on without counting against
// its breaker; other replies below 500 are relayed as they are, without a retry.
TEST(Pipeline, FailoverPassesOver404AndRelaysOtherClientErrors) {
  CloudSetup s;
  s.openai.on("POST", "/v1/chat/completions", jsonReply(404, R"({"error":{"message":"no such model"}})"));
  s.anthropic.on("POST", "/v1/chat/completions", jsonReply(200, R"({"from":"anthropic"})"));
  // The three routes differ in where the failing target stands: "pair" has the 404 first,
  // "last404" has it last, and "bad" gives its first target retries that a client error must not
  // use up.
  s.g.routes({{"routes",
               {{"pair", {{"targets", Json::array({target("cloud", "openai", "m1"), target("cloud", "anthropic", "m2")})}}},
                {"last404", {{"targets", Json::array({target("cloud", "anthropic", "m2"), target("cloud", "openai", "m1")})}}},
                {"bad", {{"targets", Json::array({{{"type", "cloud"}, {"provider", "openai"}, {"model", "m3"},
                                                  {"retries", {{"max", 3}, {"backoff", "constant"}, {"delay_ms", 0}}}},
                                                 target("cloud", "anthropic", "m2")})}}}}}});
  s.g.start();
  // More 404s than the breaker's limit: the first candidate is asked every time.
  for (int i = 0; i < kBreakerFailures + 2; ++i) {
    auto res = s.g.post("/v1/chat/completions", R"({"model":"pair"})");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"from":"anthropic"})");
  }
  EXPECT_EQ(s.openai.count("POST", "/v1/chat/completions"), size_t(kBreakerFailures + 2));

  // The last candidate's 404 is the reply.
  s.anthropic.on("POST", "/v1/chat/completions", jsonReply(503, "busy"));
  // The first candidate now answers 503, which moves the request on to the last one. With nothing
  // left to try, its 404 is relayed as it came instead of becoming a 502.
  auto last = s.g.post("/v1/chat/completions", R"({"model":"last404"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 404);
  EXPECT_EQ(last->body, R"({"error":{"message":"no such model"}})");
  EXPECT_EQ(last->headers.get("Content-Type"), "application/json");

  // A 400 is relayed unchanged and not retried, even with retries configured.
  s.openai.on("POST", "/v1/chat/completions", std::move(jsonReply(400, R"({"error":{"message":"bad"}})").header("X-Upstream", "yes")));
  // The earlier parts already called this fake, so the check below is relative: exactly one more
  // call, where using the configured retries would have made further ones.
  size_t before = s.openai.count("POST", "/v1/chat/completions");
  auto bad = s.g.post("/v1/chat/completions", R"({"model":"bad"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":{"message":"bad"}})");
  EXPECT_EQ(bad->headers.get("X-Upstream"), "yes");
  EXPECT_EQ(s.openai.count("POST", "/v1/chat/completions"), before + 1);
}

// Each request fails on both targets and so adds one failure to each breaker. The loop runs
// exactly up to the limit: one round fewer would leave the breakers closed, and one more would
// already get the "no route" text inside the loop.
TEST(Pipeline, EveryCandidateFailingIs502WithTheLastError) {
  CloudSetup s;
  s.openai.on("POST", "/v1/chat/completions", Reply(500).body("boom"));
  s.anthropic.on("POST", "/v1/chat/completions", Reply(502).body("down"));
  s.g.routes({{"routes",
               {{"pair", {{"targets", Json::array({target("cloud", "openai", "m1"), target("cloud", "anthropic", "m2")})}}}}}});
  s.g.start();
  for (int i = 0; i < kBreakerFailures; ++i) {
    auto res = s.g.post("/v1/chat/completions", R"({"model":"pair"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    // Only the last candidate is named, with its status and the body it sent; the first one's
    // "boom" does not reach the client.
    EXPECT_EQ(res->body, R"({"error":"all targets failed: anthropic: upstream 502: down"})" "\n");
  }
  // Both breakers are open now: nothing is tried.
  size_t calls = s.openai.requests().size() + s.anthropic.requests().size();
  auto res = s.g.post("/v1/chat/completions", R"({"model":"pair"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  // With every candidate skipped there is no attempt whose error could be reported, so the text
  // says that no route is left. The unchanged call total shows that neither target was contacted.
  EXPECT_EQ(res->body, R"({"error":"all targets failed: no route for model \"pair\""})" "\n");
  EXPECT_EQ(s.openai.requests().size() + s.anthropic.requests().size(), calls);
}

// The upstream fails after its status line: before any byte went out the client gets a 502,
// after that a cut reply; neither is cached, and both are metered as errors.
TEST(Pipeline, AnUpstreamFailingMidReplyIsNeverPassedOnAsItsStatusNorCached) {
  CloudSetup s;
  // With the cache enabled, planOnLoop turns down requests that are not streamed, so these go
  // through the handler rather than the event loop.
  s.g.routes({{"routes", Json::object()}, {"cache", {{"enabled", true}, {"ttl_sec", 600}}}});
  s.g.meter();
  s.g.start();
  struct Case {
    std::string what;
    Reply reply;
    bool headSent;  // the client got the status before the failure
  };
  std::vector<Case> cases;
  // In the first two cases the target sends its status but not one byte of the body, so the
  // gateway can still answer 502. In the last two some of the body has already gone out, and all
  // it can do is cut the reply.
  cases.push_back({"reset after the head", std::move(Reply(200).header("Content-Type", "application/json").chunk("").reset()), false});
  cases.push_back({"closed after the head", std::move(Reply(200).header("Content-Type", "application/json").closeMidBody("", 500)), false});
  cases.push_back({"short body", std::move(Reply(200).header("Content-Type", "application/json").closeMidBody(R"({"id":)", 500)), true});
  cases.push_back({"stream reset", std::move(Reply(200).header("Content-Type", "text/event-stream")
                                                 .chunk("data: {\"a\":1}\n\n").chunk("data: {\"a\":2}\n\n").reset()), true});
  size_t records = 0;
  for (auto& c : cases) {
    s.openai.on("POST", "/v1/chat/completions", c.reply);
    // The case's name is part of the body, so no two cases share a cache key and each one is
    // judged on its own.
    const std::string body = R"({"model":"openai/gpt","case":")" + c.what + "\"}";
    // The second, identical request is the probe: had the broken reply been stored, it would be
    // answered without a call upstream.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto res = s.g.post("/v1/chat/completions", body);
      test::expectBrokenReply(res, c.headSent, c.what);
      auto got = s.g.usage(++records);
      ASSERT_EQ(got.size(), records) << c.what;
      EXPECT_EQ(got.back()["status"], 502) << c.what;
    }
    // The loop variable is a reference into the vector, so the pointer difference is the case's
    // index. In the third case it is 2, and 2 * (2 + 1) = 6 calls are expected so far.
    EXPECT_EQ(s.openai.count("POST", "/v1/chat/completions"), 0u + 2 * (&c - &cases[0] + 1))
        << c.what << ": the second request went upstream again (nothing cached)";
  }
}

// Metering reads token counts from a bounded tail of the reply, not from the whole stream. One
// case leaves the usage event within that tail and the other pushes it out; the client must get
// the full stream in both, and a record is written either way.
TEST(Pipeline, UsageInTheLastEventIsMeteredUnlessMoreThan64KiBBeforeTheEnd) {
  CloudSetup s;
  s.g.meter();
  s.g.start();
  const std::string usage = R"(data: {"choices":[],"usage":{"prompt_tokens": 12,"completion_tokens":34}})" "\n\n";
  // Grown past kUsageTailBytes, so an event placed before it cannot be in the tail any more. In
  // the first case only the short [DONE] event follows the usage, and 12 and 34 are found; here
  // the counts stay 0.
  std::string filler;
  while (filler.size() <= kUsageTailBytes) filler += R"(data: {"choices":[{"delta":{"content":"xxxxxxxx"}}]})" "\n\n";
  struct Case {
    std::string what;
    std::vector<std::string> events;
    int prompt, completion;
  } cases[] = {
      {"usage last", {"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n", usage, "data: [DONE]\n\n"}, 12, 34},
      {"usage far before the end", {usage, filler, "data: [DONE]\n\n"}, 0, 0},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    Reply reply(200);
    reply.header("Content-Type", "text/event-stream");
    for (const auto& e : c.events) reply.chunk(e);
    s.openai.on("POST", "/v1/chat/completions", reply);
    // The spaces around the user name are deliberate: the record must hold the trimmed "alice".
    auto res = s.g.post("/v1/chat/completions", R"({"model":"openai/gpt","stream":true,"user":"  alice  "})");
    ASSERT_TRUE(res) << res.error().message();
    std::string all;
    for (const auto& e : c.events) all += e;
    EXPECT_TRUE(res->body == all) << c.what << ": the stream is relayed as sent";
    auto rec = s.g.usage(++n).back();
    EXPECT_EQ(rec["prompt_tokens"], c.prompt) << c.what;
    EXPECT_EQ(rec["completion_tokens"], c.completion) << c.what;
    EXPECT_EQ(rec["provider"], "openai");
    // The record keeps both names: the model the target was asked for, without its provider, and
    // under "route" the name the caller sent.
    EXPECT_EQ(rec["model"], "gpt");
    EXPECT_EQ(rec["route"], "openai/gpt");
    EXPECT_EQ(rec["end_user"], "alice");
    EXPECT_EQ(rec["status"], 200);
    EXPECT_EQ(rec["gateway_kind"], "device");
    EXPECT_EQ(rec["device_id"], "dev-self");
    EXPECT_FALSE(rec.contains("user_id"));
  }
}

// The fixtures hold three clashes: a route called "auto", a model called "fast" like a route, and
// "qwen" on two servers. The first entry added under a name wins, so the order of the groups also
// decides who is shown as its owner.
TEST(Pipeline, ModelListOrder) {
  CloudSetup s;
  s.g.servers(Json::array({test::serverJson("d1", "desk", "https://100.64.0.2:1", "aa", {"llama3", "fast", "qwen"}),
                           test::serverJson("d2", "laptop", "https://100.64.0.3:1", "bb", {"qwen", "phi"})}));
  s.g.routes({{"routes", {{"fast", {{"targets", Json::array({target("local", "", "llama3")})}}},
                          {"auto", {{"targets", Json::array({target("local", "", "llama3")})}}}}}});
  s.g.start();
  auto res = s.g.get("/v1/models");
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->status, 200);
  auto list = nlohmann::json::parse(res->body);
  EXPECT_EQ(list["object"], "list");
  std::vector<std::string> got;
  for (const auto& m : list["data"]) {
    EXPECT_EQ(m["object"], "model");
    // Joining id and owner lets one comparison check the order, the removal of duplicates and
    // which owner was kept.
    got.push_back(m["id"].get<std::string>() + " | " + m["owned_by"].get<std::string>());
  }
  // "auto" belongs to the built-in entry and not to the route, "fast" to the route and not to
  // "desk", and "qwen" appears once, under the server listed first. The providers come out sorted
  // by name, not in the order CloudSetup gives them.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "auto | corvane", "fast | corvane (route)", "llama3 | local:desk", "qwen | local:desk",
                     "phi | local:laptop", "anthropic/… | anthropic (any model, key injected)",
                     "azure/… | azure (any model, key injected)", "openai/… | openai (any model, key injected)"}));
}

// Serving runs the stores' refresh loops: without a refresh beforehand, the providers, the AI
// servers and the routes arrive and are served.
TEST(Pipeline, ServingFillsTheStoresFromTheControlServer) {
  CloudSetup s;
  s.openai.on("POST", "/v1/chat/completions", jsonReply());
  s.g.servers(Json::array({test::serverJson("d1", "desk", "https://100.64.0.2:1", "aa", {"llama3"})}));
  s.g.routes({{"routes", {{"fast", {{"targets", Json::array({target("cloud", "openai", "gpt")})}}}}}});
  // Without the first refresh the stores start unfilled, so whatever is served later must have
  // come through the refresh loops.
  s.g.start({}, /*refreshFirst=*/false);
  ASSERT_TRUE(s.g.control().waitFor("GET", test::kRoutesPath, 1));
  ASSERT_TRUE(s.g.control().waitFor("GET", test::kKeysPath, 1));
  ASSERT_TRUE(s.g.control().waitFor("GET", test::kServersPath, 1));
  // The stores are replaced once each reply is read: a bounded wait for the route to serve.
  Result<net::Client::Full> res = fail("not asked");
  // Up to 100 tries with 100 ms of real sleep between them, about 10 seconds plus the requests'
  // own time. A 200 needs both the route "fast" and the "openai" key, so earlier tries may fail
  // without failing the test; the checks after the loop judge the last one.
  for (int i = 0; i < 100; ++i) {
    res = s.g.post("/v1/chat/completions", R"({"model":"fast"})");
    if (res && res->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200) << res->body;
  auto health = nlohmann::json::parse(s.g.get("/v1/health", "")->body);
  EXPECT_EQ(health["providers"], nlohmann::json::array({"anthropic", "azure", "openai"}));
  EXPECT_EQ(health["local_servers"], 1);
}

}  // namespace
}  // namespace cv::gateway
