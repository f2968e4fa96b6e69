// What the candidates send: the local AI node servers over pinned TLS with the device
// token, the cloud providers with their auth and path styles, and tunnels through the hub.
#include <gtest/gtest.h>

#include "ai/test_node.hpp"
#include "base/text.hpp"
#include "gateway/stores_test_util.hpp"
#include "gateway/target_cloud.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::gateway {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

// TLS is switched on because the pin tests need a server with a certificate whose fingerprint can
// be compared.
FakeHttpServer::Options tlsServer() {
  FakeHttpServer::Options o;
  o.tls = true;
  return o;
}

const std::string kChat = R"({"model":"llama3","messages":[{"role":"user","content":"hi"}]})";

// A router over the fixture's control data. start must run before call, since it creates the
// router that call uses. It also copies deviceToken into the settings, so a test that wants
// another token sets it before start.
struct Wired {
  test::ControlFixture f;
  std::unique_ptr<GatewayRouter> router;
  std::string deviceToken = "device-token";

  void start(const Json& servers, const Json& keys = Json::object()) {
    f.servers(servers);
    f.keys(keys);
    RouterSettings s = f.settings();
    s.token = deviceToken;
    router = std::make_unique<GatewayRouter>(s);
    // Both refreshes come before the first call, so that resolve has the servers and keys given
    // above to work from.
    router->targets().refresh(Context());
    router->keys().refresh(Context());
  }
  // Resolves the model without a route context and runs only the first candidate, so a target's
  // error comes back as it is and no later candidate is tried. A failed resolve is returned
  // through the same Result, which is why tests that expect a failure also check the error's kind
  // or text. The fixed "caller-token" differs from the device tokens, so a mix-up of the two
  // shows.
  Result<TargetReply> call(const std::string& model, const std::string& path, const std::string& body = kChat) {
    auto candidates = router->resolve(model, nullptr);
    if (!candidates) return fail(candidates.error());
    return router->runTarget(Context().withTimeout(std::chrono::seconds(20)), path, body, candidates->front(),
                             "caller-token");
  }
};

// This device's own AI node is reached on 127.0.0.1 at its mesh port, still pinned, with
// the device token (the node knows it as its owner's; it would refuse the caller's).
TEST(LocalTarget, OwnDeviceGoesToLoopbackOnItsMeshPortWithThePin) {
  ai::test::Node node;
  node.start();
  Wired w;
  w.deviceToken = "owner-token";
  // The URL has the mesh address but the fake node's real port, so the node is reached only if the
  // host is replaced and the port is kept.
  w.start(Json::array({test::serverJson("dev-self", "self", "https://100.64.0.1:" + std::to_string(node.server->port()),
                                        node.server->certFingerprint(), {"llama3"})}));
  auto reply = w.call("local/llama3", "/v1/chat/completions");
  ASSERT_TRUE(reply) << reply.error().message();
  // The streamed readAll runs only when this check fails, so on success the body is still unread
  // for the next line.
  EXPECT_EQ(reply->response().status, 200) << *reply->response().readAll();
  auto body = reply->response().readAll();
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("Hel"), std::string::npos) << *body;
}

// The port belongs to node while the pin is the fingerprint of other, so the certificate met in
// the handshake does not match. Node has a handler for the path, and its empty request list shows
// that the connection ended before any HTTP was sent.
TEST(LocalTarget, AWrongPinFailsBeforeAnyRequest) {
  FakeHttpServer node(tlsServer());
  FakeHttpServer other(tlsServer());
  node.on("POST", "/v1/chat/completions", Reply(200).body("{}"));
  Wired w;
  w.start(Json::array({test::serverJson("dev-self", "self", "https://100.64.0.1:" + std::to_string(node.port()),
                                        other.fingerprint(), {"llama3"})}));
  auto reply = w.call("local/llama3", "/v1/chat/completions");
  ASSERT_FALSE(reply);
  // The error keeps its kind although the target's name is put in front of its text, so callers
  // can still test for a pin mismatch.
  EXPECT_TRUE(reply.error().is(net::errFingerprintMismatch())) << reply.error().message();
  EXPECT_TRUE(startsWith(reply.error().message(), "local:self: ")) << reply.error().message();
  EXPECT_EQ(node.requests().size(), 0u);
}

TEST(LocalTarget, AnotherDeviceGetsTheDeviceTokenAtItsMeshUrl) {
  FakeHttpServer node(tlsServer());
  node.on("POST", "/v1/embeddings", Reply(200).body(R"({"data":[]})"));
  Wired w;
  // The pin is compared in any letter case.
  std::string upper = node.fingerprint();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  w.start(Json::array({test::serverJson("d2", "desk", node.url(), upper, {"nomic"})}));
  auto reply = w.call("nomic", "/v1/embeddings", R"({"input":"x"})");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->response().status, 200);
  reply->release();
  auto reqs = node.requests("POST", "/v1/embeddings");
  ASSERT_EQ(reqs.size(), 1u);
  // This is the token from the settings and not the "caller-token" that call passes along.
  EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer device-token");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"input":"x"})");
}

// The error has to carry both the server's name and the quoted URL, so that one bad entry among
// several can be found.
TEST(LocalTarget, AnOwnMeshUrlThatDoesNotParseIsNamed) {
  Wired w;
  w.start(Json::array({test::serverJson("dev-self", "self", "not a url", "aa", {"llama3"})}));
  auto reply = w.call("llama3", "/v1/chat/completions");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(startsWith(reply.error().message(), "local:self: bad mesh_url \"not a url\": ")) << reply.error().message();
}

// One row drives one fake provider: the first fields fill its config, the next are what the caller
// asks for, and the rest is what must arrive. keyHeader and absentHeader are the two places a key
// could go, so a row proves that the key is sent in one and not in the other.
struct CloudCase {
  std::string what;
  std::string basePath;  // after the fake's URL
  std::string authStyle, pathStyle, apiVersion;
  std::string model;     // "prov/model" as requested
  std::string requestPath;
  // The path is compared in decoded form: the row for "my dep%" expects a bare space and percent
  // sign, although the URL carries them as %20 and %25.
  std::string wantPath, wantQuery;
  std::string keyHeader;  // where the key must be
  std::string absentHeader;
};

// GoogleTest prints parameters through this operator, so a failing case shows its name and not a
// dump of its bytes.
std::ostream& operator<<(std::ostream& os, const CloudCase& c) { return os << c.what; }

class CloudTarget : public ::testing::TestWithParam<CloudCase> {};

TEST_P(CloudTarget, SendsThePathAndAuthStyleOfItsProvider) {
  const auto& c = GetParam();
  FakeHttpServer provider;
  provider.on("POST", c.wantPath, Reply(200).body("{}"));
  Wired w;
  std::string base = provider.url() + c.basePath;
  w.start(Json::array(), {{"prov", test::cloudJson(base, c.authStyle, c.pathStyle, c.apiVersion)}});
  auto reply = w.call(c.model, c.requestPath, R"({"model":"x"})");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->response().status, 200);
  reply->release();
  auto reqs = provider.requests("POST", c.wantPath);
  // On a mismatch the total over all paths is printed, which tells a request sent to another path
  // from one that was never sent.
  ASSERT_EQ(reqs.size(), 1u) << ::testing::PrintToString(provider.requests().size());
  EXPECT_EQ(reqs[0].rawQuery, c.wantQuery);
  // The expected key is computed from the base URL, path included, so it has to be built from the
  // same string that went into the config.
  std::string key = "k-" + base;
  // The api-key header carries the bare key, while Authorization has "Bearer " before it.
  EXPECT_EQ(reqs[0].headers.get(c.keyHeader), c.keyHeader == "api-key" ? key : "Bearer " + key);
  EXPECT_FALSE(reqs[0].headers.has(c.absentHeader));
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
}

// In the plain style the request's "/v1" gives way to the path of the base: "/api/v2" with
// "/v1/completions" becomes "/api/v2/completions". In the azure style the model loses its "prov/"
// prefix and moves into the path, so "prov/gpt-4o" becomes
// "/openai/deployments/gpt-4o/chat/completions", and the version, when there is one, becomes the
// query.
INSTANTIATE_TEST_SUITE_P(
    Styles, CloudTarget,
    ::testing::Values(
        CloudCase{"openai chat", "/v1", "", "", "", "prov/gpt", "/v1/chat/completions", "/v1/chat/completions", "",
                  "Authorization", "api-key"},
        CloudCase{"openai embeddings", "/v1", "bearer", "", "", "prov/emb", "/v1/embeddings", "/v1/embeddings", "",
                  "Authorization", "api-key"},
        CloudCase{"other version path", "/api/v2", "", "", "", "prov/m", "/v1/completions", "/api/v2/completions", "",
                  "Authorization", "api-key"},
        CloudCase{"api-key header", "/v1", "api_key_header", "", "", "prov/m", "/v1/chat/completions",
                  "/v1/chat/completions", "", "api-key", "Authorization"},
        CloudCase{"azure chat", "", "api_key_header", "azure", "2024-02-01", "prov/gpt-4o", "/v1/chat/completions",
                  "/openai/deployments/gpt-4o/chat/completions", "api-version=2024-02-01", "api-key", "Authorization"},
        CloudCase{"azure embeddings go to chat completions", "", "api_key_header", "azure", "2024-02-01",
                  "prov/gpt-4o", "/v1/embeddings", "/openai/deployments/gpt-4o/chat/completions",
                  "api-version=2024-02-01", "api-key", "Authorization"},
        CloudCase{"azure without version, bearer", "", "", "azure", "", "prov/my dep%", "/v1/chat/completions",
                  "/openai/deployments/my dep%/chat/completions", "", "Authorization", "api-key"}));

// The percent sign must itself be escaped: left bare, it and the characters after it would be read
// as an escape sequence.
TEST(AzureDeployment, TheModelIsOnePathSegment) {
  CloudConfig azure{"k", "https://res.example", "api_key_header", "azure", "2024-02-01"};
  auto url = cloudUrl(azure, "my dep%", "/v1/chat/completions");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://res.example/openai/deployments/my%20dep%25/chat/completions?api-version=2024-02-01");
}

// A name that would change the path or the query is refused for that candidate, and
// nothing is sent.
TEST(AzureDeployment, NamesThatLeaveTheirSegmentAreRefused) {
  FakeHttpServer provider;
  CloudConfig azure{"k", provider.url(), "api_key_header", "azure", "1"};
  auto client = std::make_shared<net::Client>(cloudClientOptions());
  // The explicit length 3 keeps the zero byte, which would otherwise end the string after "a". The
  // entry "a..b" shows that two dots are refused inside a name too, not just as the whole name.
  for (const std::string& bad : std::vector<std::string>{"a/b", "x?y=1", "x#y", "..", "a..b", "a\nb", std::string("a\0b", 3), "a\x7f", ""}) {
    auto url = cloudUrl(azure, bad, "/v1/chat/completions");
    ASSERT_FALSE(url) << goQuote(bad);
    EXPECT_TRUE(startsWith(url.error().message(), "model " + goQuote(bad) + " cannot name an Azure deployment: "))
        << url.error().message();
    // The refusal comes when the candidate is built, so there is nothing to send later.
    EXPECT_FALSE(cloudCandidate("azure", azure, bad, client)) << goQuote(bad);
  }
  EXPECT_EQ(provider.requests().size(), 0u);
  // An OpenAI-style provider takes the model in the body only, so the same names pass.
  CloudConfig openai{"k", provider.url() + "/v1", "", "", ""};
  EXPECT_TRUE(cloudCandidate("openai", openai, "a/b", client));
}

// Sends through a plain client to the fake, standing in for a device's tunnel.
class FakeTunnel final : public RoundTripper {
 public:
  explicit FakeTunnel(std::string target) : target_(std::move(target)) {}
  Result<std::unique_ptr<net::Response>> roundTrip(const Context& ctx, net::ClientRequest req) override {
    // Kept before the rewrite below, so the test sees the URL as the candidate built it.
    seenUrl = req.url;
    req.url = target_ + req.url.substr(std::string("http://device").size());
    return client_.send(ctx, std::move(req));
  }
  std::string seenUrl;

 private:
  std::string target_;
  net::Client client_;
};

// Knows one pair, user "u1" and device "d7", and gives null for others. anyDevice finds nothing,
// so the test's candidate can come only from a lookup of the device named in the header.
class OneTunnelHub final : public TunnelHub {
 public:
  explicit OneTunnelHub(std::shared_ptr<FakeTunnel> t) : tunnel(std::move(t)) {}
  std::shared_ptr<RoundTripper> forDevice(const std::string& user, const std::string& device) override {
    return user == "u1" && device == "d7" ? tunnel : nullptr;
  }
  std::optional<DeviceTunnel> anyDevice(const std::string&) override { return std::nullopt; }
  std::shared_ptr<FakeTunnel> tunnel;
};

TEST(TunnelTarget, PostsToTheDeviceThroughItsTunnel) {
  FakeHttpServer device;
  device.on("POST", "/v1/chat/completions", Reply(200).body("{}"));
  auto tunnel = std::make_shared<FakeTunnel>(device.url());
  test::ControlFixture f;
  RouterSettings s = f.settings();
  s.hostedMode = true;
  s.tunnelHub = std::make_shared<OneTunnelHub>(tunnel);
  GatewayRouter router(s);
  // The lambda plays the request's headers: it gives "d7" for the target device header in any
  // letter case and an empty string for other names.
  RouteCtx rc = buildRouteCtx("local/llama3", "", kChat, [](std::string_view name) {
    return equalFold(name, "X-CV-Target-Device") ? std::string("d7") : std::string();
  });
  auto candidates = router.resolve("local/llama3", &rc);
  ASSERT_TRUE(candidates) << candidates.error().message();
  ASSERT_EQ(candidates->front().name, "local:d7 (tunnel)");
  auto reply = router.runTarget(Context(), "/v1/chat/completions", kChat, candidates->front(), "caller-token");
  ASSERT_TRUE(reply) << reply.error().message();
  reply->release();
  EXPECT_EQ(tunnel->seenUrl, "http://device/v1/chat/completions");
  auto reqs = device.requests("POST", "/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, kChat);
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  // The candidate sets no length itself, so this header shows that the body was framed by its size
  // and not sent in chunks.
  EXPECT_EQ(reqs[0].headers.get("Content-Length"), std::to_string(kChat.size()));
  // The "caller-token" given to runTarget must not reach the device.
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
}

}  // namespace
}  // namespace cv::gateway
