// The pipeline's side of the guardrails, with a scripted stand-in for the guardrail
// library: blocks answered with 422, changed bodies passed on, events metered, degraded
// requests marked, and which replies are screened.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "gateway/pipeline_test_util.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::gateway {
namespace {

using test::LiveGateway;
using testing::FakeHttpServer;
using testing::Reply;

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would keep finding it.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Blocks on "BLOCKME" (with the pipeline's text), redacts "alice@example.com" on the way in
// and "bob@example.com" on the way out, fails open on "DEGRADE", blocks replies holding
// "FORBIDDEN" with a text of its own. Screens replies when the guardrails say "pii_redact".
class ScriptedGuards final : public GuardrailSteps {
 public:
  // Tests switch output screening on and off through this flag alone; screenInput does not look at
  // it.
  bool screensOutput(const Guardrails& g) const override { return g.piiRedact; }
  GuardrailVerdict screenInput(const GuardCall&, const Guardrails&, std::string_view body) override {
    ++inputCalls;
    GuardrailVerdict v;
    std::string text(body);
    // Checked first and returned at once: a blocked text is neither redacted nor marked degraded.
    // The two checks after it can both apply to one request.
    if (text.find("BLOCKME") != std::string::npos) {
      v.blocked = true;  // with the pipeline's text
      v.events.push_back({"input", "blocklist", "", "block", 0});
      return v;
    }
    if (text.find("alice@example.com") != std::string::npos) {
      // Set only when something changed; an unset body tells the pipeline to keep its own.
      v.body = replaced(text, "alice@example.com", "[REDACTED-EMAIL]");
      v.events.push_back({"input", "pii", "email", "redact", 0});
    }
    if (text.find("DEGRADE") != std::string::npos) {
      v.degraded = true;
      v.events.push_back({"input", "content_safety", "", "flag", 7});
    }
    return v;
  }
  GuardrailVerdict screenOutput(const GuardCall&, const Guardrails&, std::string_view body) override {
    ++outputCalls;
    GuardrailVerdict v;
    std::string text(body);
    if (text.find("FORBIDDEN") != std::string::npos) {
      v.blocked = true;
      // A text of its own, so that the tests cover both sides of the pipeline's choice between
      // this and its default text.
      v.blockText = "moderation: the reply was flagged";
      v.events.push_back({"output", "blocklist", "", "block", 0});
      return v;
    }
    if (text.find("bob@example.com") != std::string::npos) {
      v.body = replaced(text, "bob@example.com", "[REDACTED-EMAIL]");
      v.events.push_back({"output", "pii", "email", "redact", 0});
    }
    return v;
  }
  std::atomic<int> inputCalls{0};
  // Keeps counting for the life of the object, so a test with several requests compares
  // differences.
  std::atomic<int> outputCalls{0};
};

// A gateway with one upstream and the scripted guards. The members are destroyed in reverse order,
// so the gateway goes before the server it forwards to. The guards are shared, which lets a test
// read the counters while the gateway uses them.
struct Guarded {
  FakeHttpServer openai;
  LiveGateway g;
  std::shared_ptr<ScriptedGuards> guards = std::make_shared<ScriptedGuards>();
  // By default replies are screened and nothing is cached.
  explicit Guarded(Json guardrails = {{"pii_redact", true}}, bool cache = false) {
    g.providers({{"openai", test::cloudJson(openai.url() + "/v1")}});
    // The route "plain" carries guardrails of its own, next to the global ones given by the test.
    // Its pattern only makes them present: the scripted guards do not look at patterns.
    Json material = {{"routes", {{"plain", {{"targets", Json::array({{{"type", "cloud"}, {"provider", "openai"}, {"model", "gpt"}}})},
                                            {"guardrails", {{"blocked_patterns", Json::array({"x"})}}}}}}},
                     {"guardrails", guardrails}};
    if (cache) material["cache"] = {{"enabled", true}, {"ttl_sec", 60}};
    g.routes(material);
    g.meter();
    AiGatewayParts parts;
    parts.guardrails = guards;
    // Comes last, after the providers, the routes and the metering are in place.
    g.start(parts);
  }
  // Sets the reply for the requests that follow; the screening test calls it again for each case.
  void upstream(Reply r) { openai.on("POST", "/v1/chat/completions", std::move(r)); }
  Result<net::Client::Full> ask(const std::string& content, const std::string& model = "gpt") {
    return g.post("/v1/chat/completions",
                  Json({{"model", model}, {"messages", Json::array({{{"role", "user"}, {"content", content}}})}}).dump());
  }
};

Reply json(std::string body) { return std::move(Reply(200).header("Content-Type", "application/json").body(std::move(body))); }

TEST(PipelineGuardrails, InputBlockIs422AndMeteredWithoutAnUpstreamCall) {
  Guarded s;
  s.upstream(json("{}"));
  auto res = s.ask("please BLOCKME");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 422);
  // The scripted verdict has no text, so this is the pipeline's own, ending in a newline.
  EXPECT_EQ(res->body, R"({"error":"request blocked by a content guardrail"})" "\n");
  // The upstream would have answered 200, so a request that slipped past the block would show up
  // here.
  EXPECT_EQ(s.openai.requests().size(), 0u);
  auto rec = s.g.usage(1).at(0);
  // A guardrail record names the layer as its model; the model the client asked for is in "route".
  EXPECT_EQ(rec["provider"], "guardrail");
  EXPECT_EQ(rec["model"], "blocklist");
  EXPECT_EQ(rec["route"], "gpt");
  EXPECT_EQ(rec["status"], 422);
  // The event's empty third field and its 0 do not appear in the record.
  EXPECT_EQ(rec["guardrail"], Json({{"phase", "input"}, {"layer", "blocklist"}, {"action", "block"}}));
}

TEST(PipelineGuardrails, ChangedInputGoesUpstreamAndDegradedIsMarkedButNotOnACacheHit) {
  // With pii_redact off the reply is not screened, but the input still is. So the degraded mark
  // can come only from the request.
  Guarded s({{"pii_redact", false}}, /*cache=*/true);
  s.upstream(json(R"({"ok":true})"));
  auto res = s.ask("mail alice@example.com DEGRADE");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("X-CV-Guard"), "degraded");
  auto sent = s.openai.requests("POST", "/v1/chat/completions");
  // Must hold before sent[0] is read.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["messages"][0]["content"], "mail [REDACTED-EMAIL] DEGRADE");

  // The same text is screened again before the lookup and redacted to the same body, so the key
  // matches.
  auto again = s.ask("mail alice@example.com DEGRADE");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->headers.get("X-CV-Cache"), "HIT") << "the redacted body is the key";
  EXPECT_FALSE(again->headers.has("X-CV-Guard"));

  // Two events per request and one inference, then one cache hit.
  auto records = s.g.usage(6);
  std::vector<std::string> kinds;
  for (const auto& r : records) {
    // Each record becomes one string, such as "guardrail/pii/redact/200" for an event or
    // "openai/gpt/200" for the inference.
    std::string kind = r["provider"].get<std::string>() + "/" + r["model"].get<std::string>();
    if (r.contains("guardrail")) kind += "/" + r["guardrail"]["action"].get<std::string>();
    kinds.push_back(kind + "/" + std::to_string(r["status"].get<int>()));
  }
  // Sorted so that the comparison does not depend on the order the records come in; the expected
  // list is in the same order.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"cache/gpt/200", "guardrail/content_safety/flag/200",
                                             "guardrail/content_safety/flag/200", "guardrail/pii/redact/200",
                                             "guardrail/pii/redact/200", "openai/gpt/200"}));
}

// Which replies are screened: 2xx JSON only, read whole up to 20 MiB; a longer one is relayed
// as it came.
TEST(PipelineGuardrails, OutputScreeningOfJsonRepliesOnly) {
  Guarded s;
  // 9 bytes in front and 18 behind the filler put it 27 bytes over kMaxInferenceBody. The address
  // stands at the very end, and it must reach the client unchanged.
  const std::string big = R"({"text":")" + std::string(kMaxInferenceBody, 'b') + R"( bob@example.com"})";
  struct Case {
    std::string what;
    Reply reply;
    int status;
    std::string body;  // what the client gets
    int screened;      // screenOutput calls
  };
  std::vector<Case> cases;
  cases.push_back({"json with an address", json(R"({"text":"write to bob@example.com"})"), 200,
                   R"({"text":"write to [REDACTED-EMAIL]"})", 1});
  cases.push_back({"json to block", json(R"({"text":"FORBIDDEN"})"), 422,
                   R"({"error":"moderation: the reply was flagged"})" "\n", 1});
  // The address stays in the stream: the content type is not JSON, so the chunks are never held
  // back for screening.
  cases.push_back({"event stream", std::move(Reply(200).header("Content-Type", "text/event-stream")
                                                 .chunk("data: bob@example.com\n\n").chunk("data: [DONE]\n\n")),
                   200, "data: bob@example.com\n\ndata: [DONE]\n\n", 0});
  // JSON, but not 2xx, so the upstream's error passes through with its status and text.
  cases.push_back({"error status", std::move(Reply(400).header("Content-Type", "application/json").body(R"({"e":"bob@example.com"})")),
                   400, R"({"e":"bob@example.com"})", 0});
  cases.push_back({"plain text", std::move(Reply(200).header("Content-Type", "text/plain").body("bob@example.com")), 200,
                   "bob@example.com", 0});
  // Zero calls: the limit is passed while reading, before the guards are asked.
  cases.push_back({"over 20 MiB", json(big), 200, big, 0});
  for (auto& c : cases) {
    s.upstream(c.reply);
    // The guards are shared by all cases, so each one is judged by how much the counter grew.
    int before = s.guards->outputCalls.load();
    auto res = s.ask("hello");
    ASSERT_TRUE(res) << c.what << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.what;
    // Not EXPECT_EQ, which would print both bodies on a failure, 20 MiB each in the last case; the
    // first 200 bytes are enough.
    EXPECT_TRUE(res->body == c.body) << c.what << ": " << res->body.substr(0, 200);
    EXPECT_EQ(s.guards->outputCalls.load() - before, c.screened) << c.what;
    if (c.status == 200 && c.screened) {
      // Holds for the first case alone. Its body grows from 35 to 36 bytes, as the 15-byte address
      // becomes a 16-byte marker, so the upstream's own length would be wrong here.
      EXPECT_EQ(res->headers.get("Content-Length"), std::to_string(res->body.size())) << c.what;
    }
  }
}

TEST(PipelineGuardrails, NoneConfiguredMeansNoChecks) {
  // A null value stands for no global guardrails at all, unlike an object with pii_redact set to
  // false.
  Guarded s(Json(nullptr));
  s.upstream(json(R"({"text":"bob@example.com"})"));
  auto res = s.ask("BLOCKME alice@example.com");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"text":"bob@example.com"})");
  // The text holds both a word to block and an address to redact, so the 200 alone shows they were
  // ignored; the counter shows the guards were not even asked.
  EXPECT_EQ(s.guards->inputCalls.load(), 0);
  // A route of its own guardrails is checked even without global ones.
  auto routed = s.ask("BLOCKME", "plain");
  ASSERT_TRUE(routed);
  // The block comes from "BLOCKME" in the scripted guards, not from the route's pattern "x", which
  // the text does not contain.
  EXPECT_EQ(routed->status, 422);
}

}  // namespace
}  // namespace cv::gateway
