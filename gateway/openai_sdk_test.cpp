// The official OpenAI Node SDK drives the gateway as it would any OpenAI endpoint: chat
// (whole and streamed), completions, embeddings and the model list, through to a real AI
// node in front of a fake model server and to fake OpenAI-style and Azure-style providers
// that refuse any other auth header style; and the errors it meets are ones it recognises.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "ai/test_node.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "gateway/pipeline_test_util.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/fake_openai.hpp"
#include "testing/interop_scripts.hpp"

namespace cv::gateway {
namespace {

using namespace std::chrono_literals;
using testing::resultsByOp;
using nlohmann::json;
using testing::FakeHttpServer;
using testing::Reply;

const std::string kInteropDir = std::string(CV_SOURCE_DIR) + "/testing/interop";
constexpr const char* kSdkKey = "cvgwk_sdk";

const std::string kCompletion =
    R"({"id":"cmpl-1","object":"text_completion","created":1700000000,"model":"m","choices":[{"index":0,"text":"Hello","finish_reason":"stop","logprobs":null}],"usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3}})";
const std::string kEmbedding =
    R"({"object":"list","model":"m","data":[{"object":"embedding","index":0,"embedding":[0.1,0.2,0.3]}],"usage":{"prompt_tokens":1,"total_tokens":1}})";

void serveJson(net::ResponseWriter& w, int status, const std::string& body) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(body);
}

// Answers only requests that carry the key in the provider's style; anything else is 401.
net::Handler requireKey(std::function<bool(const net::Request&)> keyed, net::Handler next) {
  // The handler outlives this call, so it owns both callables through its captures. When the check
  // fails, next is not run at all, and the caller sees a 401 instead of a model reply.
  return [keyed = std::move(keyed), next = std::move(next)](net::Request& req, net::ResponseWriter& w) {
    if (!keyed(req)) return serveJson(w, 401, R"({"error":{"message":"wrong auth style","type":"auth"}})");
    next(req, w);
  };
}

net::Handler fixed(const std::string& body) {
  // The text is copied into the handler, which outlives the reference it came from. The request is
  // read to its end and its content ignored, so every call gets the same answer.
  return [body](net::Request& req, net::ResponseWriter& w) {
    (void)net::readAll(*req.body);
    serveJson(w, 200, body);
  };
}

// Runs the Node script that uses the SDK. A test calls ready() first and skips itself with the
// reason if something the script needs is missing; run() then gives one JSON result for each
// operation.
struct SdkRun {
  platform::LinuxProcessRunner runner;
  bool ready(std::string& why) {
    auto missing = testing::interopMissing(runner, kInteropDir, {"openai"});
    if (missing) why = *missing;
    return !missing;
  }
  // ops is a comma-separated list such as "chat,stream", and the returned map is keyed by those
  // names.
  std::map<std::string, json> run(const std::string& baseUrl, const std::string& certPem, const std::string& key,
                                  const std::string& model, const std::string& ops) {
    platform::ProcessSpec spec;
    spec.argv = {"node", kInteropDir + "/openai_gateway.mjs", baseUrl, key, model, ops};
    // certPem is the path of a file, not the PEM text. Node adds the certificates in that file to
    // its known authorities, so the SDK can connect to the gateway's own certificate with TLS
    // verification left on.
    spec.env = {{"NODE_EXTRA_CA_CERTS", certPem}};
    return testing::runScriptOps(runner, spec, ops);
  }
};

// Connects a real node and several fake providers to one gateway. The servers are declared before
// the gateway and so are destroyed after it. Some handlers capture this, so an instance must stay
// where it was built.
struct SdkGateway {
  ai::test::Node node;
  testing::FakeOpenAI openai;
  FakeHttpServer azure;
  testing::FakeChat azureChat;
  FakeHttpServer lost;  // answers 404 for every model
  test::LiveGateway g;
  std::string openaiBase, azureBase;

  SdkGateway() {
    // The node has to be running before its port and certificate fingerprint are read for the
    // server list below.
    node.start();
    node.ollama.http().on("POST", "/v1/completions", Reply(200).header("Content-Type", "application/json").body(kCompletion));
    node.ollama.http().on("POST", "/v1/embeddings", Reply(200).header("Content-Type", "application/json").body(kEmbedding));

    openaiBase = openai.url() + "/v1";
    // The expected key is computed once and kept in the lambda. Requiring the bearer header and
    // also the absence of "api-key" catches a gateway that sends both styles at once.
    auto bearer = [key = "Bearer k-" + openaiBase](const net::Request& req) {
      return req.headers.get("Authorization") == key && !req.headers.has("api-key");
    };
    openai.http().on("POST", "/v1/chat/completions",
                     requireKey(bearer, [this](net::Request& req, net::ResponseWriter& w) { openai.chat().serve(req, w); }));
    openai.http().on("POST", "/v1/completions", requireKey(bearer, fixed(kCompletion)));
    openai.http().on("POST", "/v1/embeddings", requireKey(bearer, fixed(kEmbedding)));

    azureBase = azure.url();
    // The Azure style is the reverse: the bare key in "api-key", no Authorization header, and the
    // API version as the entire query string.
    auto apiKey = [key = "k-" + azureBase](const net::Request& req) {
      return req.headers.get("api-key") == key && !req.headers.has("Authorization") &&
             req.rawQuery == "api-version=2024-06-01";
    };
    // The deployment in the path is the model name after "azure/", so a request that kept the
    // prefix would not match this route.
    azure.on("POST", "/openai/deployments/gpt-4o/chat/completions",
             requireKey(apiKey, [this](net::Request& req, net::ResponseWriter& w) { azureChat.serve(req, w); }));
    lost.on("POST", "/v1/chat/completions",
            Reply(404).header("Content-Type", "application/json")
                .body(R"({"error":{"message":"The model `gone` does not exist","type":"invalid_request_error","code":"model_not_found"}})"));

    // The node knows the device token as its owner's.
    g.cfg.token = "owner-token";
    g.servers(json::array({test::serverJson("dev-self", "self", "https://100.64.0.1:" + std::to_string(node.server->port()),
                                            node.server->certFingerprint(), {"llama3:8b"})}));
    // "spendy" shares its URL with "lost", so a 429 rather than a 404 shows that the allowance
    // refused it before the provider was asked. Nothing is expected to listen at the address of
    // "down", which makes its connection fail.
    g.providers({{"openai", test::cloudJson(openaiBase)},
                 {"azure", test::cloudJson(azureBase, "api_key_header", "azure", "2024-06-01")},
                 {"lost", test::cloudJson(lost.url() + "/v1")},
                 {"spendy", test::cloudJson(lost.url() + "/v1")},
                 {"down", test::cloudJson("http://127.0.0.1:1/v1")}});
    // Three keys the key service accepts: the owner's, the owner's limited to another route, and
    // one of a different user. A key not listed here stands for an unknown caller.
    g.keys.setKey(kSdkKey, 200, R"({"user_id":"u-owner"})");
    g.keys.setKey("cvgwk_narrow", 200, R"({"user_id":"u-owner","allow_routes":["elsewhere"]})");
    g.keys.setKey("cvgwk_stranger", 200, R"({"user_id":"u-stranger"})");
    // The allowance service denies spending at "spendy" only.
    g.control().http().on("GET", test::kAllowancePath, [](net::Request& req, net::ResponseWriter& w) {
      // The provider is looked for anywhere in the query, so the test does not depend on the order
      // of its parameters.
      bool spendy = req.rawQuery.find("providers=spendy") != std::string::npos;
      serveJson(w, 200, spendy ? R"({"allowed":false,"reason":"monthly budget exceeded"})" : R"({"allowed":true})");
    });
    g.allowance();
    g.start();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(g.gateway->port()) + "/v1"; }
  // A path, as run() needs for Node; the certificate belongs to the gateway's state directory.
  std::string cert() const { return g.state.path() + "/.tls/cert.pem"; }
};

TEST(OpenAINodeSDKThroughTheGateway, EveryOperationReachesTheNodeAndBothCloudStyles) {
  SdkRun sdk;
  std::string why;
  // A machine without the script's requirements reports a skip with the reason, not a failure.
  if (!sdk.ready(why)) GTEST_SKIP() << why;
  SdkGateway s;

  // wantModel is the name the reply must carry: the provider prefix is gone, while the node's
  // model keeps its full name. The Azure fake serves chat only, so just "chat" and "stream" are
  // asked of it.
  struct Target {
    std::string model, ops, wantModel;
  } targets[] = {
      {"llama3:8b", "chat,stream,completion,embedding,models", "llama3:8b"},
      {"openai/gpt-4o-mini", "chat,stream,completion,embedding", "gpt-4o-mini"},
      {"azure/gpt-4o", "chat,stream", "gpt-4o"},
  };
  for (const auto& t : targets) {
    // Names the target in each failure message, since the same checks run for all three.
    SCOPED_TRACE(t.model);
    auto out = sdk.run(s.base(), s.cert(), kSdkKey, t.model, t.ops);
    for (const auto& [op, line] : out) EXPECT_NE(line["kind"], "error") << op << ": " << line.dump();
    // The fields are compared only for a result of the right kind, so a failed operation is
    // reported by the loop above and not again for every field.
    if (out["chat"]["kind"] == "chat") {
      EXPECT_EQ(out["chat"]["content"], "Hello there");
      EXPECT_EQ(out["chat"]["model"], t.wantModel);
      EXPECT_EQ(out["chat"]["finish_reason"], "stop");
    }
    if (out["stream"]["kind"] == "stream") {
      // Three separate pieces show that the stream was relayed as it came; a gateway that
      // collected the reply first could still give the right text, but not these pieces.
      EXPECT_EQ(out["stream"]["pieces"], json::array({"Hel", "lo ", "there"})) << "event by event";
      EXPECT_EQ(out["stream"]["finish_reason"], "stop");
    }
    // contains() comes first because operator[] on a map would insert an empty entry for an
    // operation that was not asked for.
    if (out.contains("completion") && out["completion"]["kind"] == "completion") {
      EXPECT_EQ(out["completion"]["text"], "Hello");
    }
    if (out.contains("embedding") && out["embedding"]["kind"] == "embedding") {
      EXPECT_EQ(out["embedding"]["dims"], 3);
    }
    if (out.contains("models") && out["models"]["kind"] == "models") {
      auto ids = out["models"]["ids"];
      // Fatal, because the next lines index the first two entries.
      ASSERT_GE(ids.size(), 2u);
      // Each entry pairs a model's id with its owner. The gateway's own "auto" comes first, then
      // the node's model under "local:self".
      EXPECT_EQ(ids[0], json::array({"auto", "corvane"}));
      EXPECT_EQ(ids[1], json::array({"llama3:8b", "local:self"}));
    }
  }
  // The caller's key stayed at the gateway: the node and the providers saw their own.
  EXPECT_EQ(s.node.ollama.http().count("POST", "/v1/chat/completions"), 2u);
  for (const auto& r : s.openai.http().requests()) EXPECT_EQ(r.headers.get("Authorization"), "Bearer k-" + s.openaiBase);
  EXPECT_EQ(s.azure.requests().size(), 2u);
}

TEST(OpenAINodeSDKThroughTheGateway, ErrorsAreOnesTheSdkRecognises) {
  SdkRun sdk;
  std::string why;
  if (!sdk.ready(why)) GTEST_SKIP() << why;
  SdkGateway s;
  // The SDK picks its error class from the HTTP status, so each case checks the status and class
  // together with part of the message. For example, the 404 of "lost" is passed on with the
  // provider's own text, while an unreachable "down" becomes a 502. That last text ends at "down:
  // " and so leaves the connection error itself open.
  struct Case {
    std::string key, model;
    int status;
    std::string errorClass, text;
  } cases[] = {
      {"cvgwk_unknown", "llama3:8b", 401, "AuthenticationError", "unauthorized"},
      {"cvgwk_stranger", "llama3:8b", 403, "PermissionDeniedError", "unauthorized"},
      {"cvgwk_narrow", "llama3:8b", 403, "PermissionDeniedError", "this API key is not allowed to use"},
      {kSdkKey, "lost/gone", 404, "NotFoundError", "The model `gone` does not exist"},
      {kSdkKey, "spendy/gpt", 429, "RateLimitError", "monthly budget exceeded"},
      {kSdkKey, "down/gpt", 502, "InternalServerError", "all targets failed: down: "},
      {kSdkKey, "nope/x", 400, "BadRequestError", "no API key for provider"},
  };
  for (const auto& c : cases) {
    auto out = sdk.run(s.base(), s.cert(), c.key, c.model, "chat");
    const json& e = out["chat"];
    EXPECT_EQ(e["kind"], "error") << c.model << ": " << e.dump();
    EXPECT_EQ(e["status"], c.status) << c.key << " " << c.model << ": " << e.dump();
    EXPECT_EQ(e["name"], c.errorClass) << c.key << " " << c.model << ": " << e.dump();
    // Shows that the SDK received an HTTP error reply rather than failing to connect or to parse.
    EXPECT_EQ(e["api_error"], true) << e.dump();
    // A substring is enough, since the SDK may add to the message, such as the status in front.
    EXPECT_NE(e.value("message", "").find(c.text), std::string::npos) << e.dump();
  }
}

// Guardrails as the SDK meets them: a blocked request is a 422 it parses, and a redacted one
// reaches the provider redacted.
TEST(OpenAINodeSDKThroughTheGateway, GuardrailsBlockAndRedact) {
  SdkRun sdk;
  std::string why;
  if (!sdk.ready(why)) GTEST_SKIP() << why;
  SdkGateway s;
  // The gateway is already running at this point, so the new guardrails need the refresh on the
  // next line before the SDK's first call.
  s.g.routes({{"routes", json::object()}, {"guardrails", {{"pii_redact", true}, {"blocked_patterns", {"PASSWORD"}}}}});
  s.g.gateway->refreshNow(s.g.ctx);
  // A scripted reply, so the provider's fake keeps each request's body.
  s.openai.http().on("POST", "/v1/chat/completions",
                     Reply(200).header("Content-Type", "application/json").body(
                         R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini",)"
                         R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})"));

  // One script run makes both calls: the first contains the blocked word, the second an email
  // address.
  auto out = sdk.run(s.base(), s.cert(), kSdkKey, "openai/gpt-4o-mini", "chat_password,chat_pii");
  // A reference into the map stays valid when out is indexed again below, because std::map does
  // not move its elements.
  const json& blocked = out["chat_password"];
  EXPECT_EQ(blocked["kind"], "error") << blocked.dump();
  EXPECT_EQ(blocked["status"], 422) << blocked.dump();
  EXPECT_EQ(blocked["name"], "UnprocessableEntityError") << blocked.dump();
  EXPECT_NE(blocked.value("message", "").find("request blocked by a content guardrail"), std::string::npos)
      << blocked.dump();
  EXPECT_EQ(out["chat_pii"]["kind"], "chat_pii") << out["chat_pii"].dump();
  EXPECT_EQ(out["chat_pii"]["content"], "Hello") << out["chat_pii"].dump();

  auto sent = s.openai.http().requests("POST", "/v1/chat/completions");
  // Fatal, because the next line reads the first request. Exactly one also shows that the blocked
  // call was not forwarded and the redacted one was sent once.
  ASSERT_EQ(sent.size(), 1u) << "the blocked request never left the gateway";
  EXPECT_EQ(json::parse(sent[0].body)["messages"][0]["content"], "Say hello to [REDACTED-EMAIL].");
}

}  // namespace
}  // namespace cv::gateway
