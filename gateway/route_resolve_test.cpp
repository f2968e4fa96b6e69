/*
 * Runs GatewayRouter::resolve against a fake control server and checks which candidates come out,
 * in what order, and with what error text. Resolving sets up servers, keys and routes, loads them
 * into a router and flattens each answer to strings, so most expectations are plain lists. A table
 * covers the ordinary names; separate tests cover rule logging, timeouts and retries, the "auto"
 * fallbacks, and hosted mode, where a stub hub stands in for device tunnels.
 */
#include <gtest/gtest.h>

#include "gateway/stores_test_util.hpp"
#include "testing/captured_log.hpp"

namespace cv::gateway {
namespace {

using namespace std::chrono_literals;
using test::cloudJson;
using test::serverJson;

// The provider key is left out when empty, so local targets look like ones written without it.
Json target(const std::string& type, const std::string& provider, const std::string& model) {
  Json t = {{"type", type}, {"model", model}};
  if (!provider.empty()) t["provider"] = provider;
  return t;
}

// The routes the tests share. In "smart", "Cloud" checks that letter case is ignored and "weird"
// must be dropped. Its first rule needs the header X-Tier: gold; the second has no targets, so
// when it matches the route's own three are used.
Json standardRoutes(const std::string& def) {
  Json smart = {
      {"targets", Json::array({target("local", "", "llama3"), target("Cloud", "openai", "gpt-4o"), target("weird", "", "x")})},
      {"rules", Json::array({{{"when", Json::array({{{"attr", "header"}, {"op", "eq"}, {"key", "X-Tier"}, {"value", "gold"}}})},
                              {"targets", Json::array({target("cloud", "anthropic", "claude")})}},
                             {{"when", Json::array({{{"attr", "metadata"}, {"op", "ne"}, {"key", "team"}, {"value", "x"}}})},
                              {"targets", Json::array()}}})}};
  Json timed = {{"targets", Json::array({{{"type", "cloud"}, {"provider", "openai"}, {"model", "gpt"}, {"timeout_ms", 1500},
                                          {"retries", {{"max", 2}, {"backoff", "constant"}, {"delay_ms", 10}}}}})}};
  // "ghost" fails in three ways at once: a model no server has, a provider without a key, and a
  // cloud target without a provider. "empty-rule" has a rule with no conditions, whose Anthropic
  // target must not be chosen.
  return {{"routes",
           {{"smart", smart},
            {"ghost", {{"targets", Json::array({target("local", "", "nowhere"), target("cloud", "mistralai", "m"),
                                                 target("cloud", "", "gpt-4o")})}}},
            {"timed", timed},
            {"empty-rule", {{"targets", Json::array({target("cloud", "openai", "gpt")})},
                            {"rules", Json::array({{{"when", Json::array()},
                                                    {"targets", Json::array({target("cloud", "anthropic", "c")})}}})}}}}},
          {"default", def}};
}

// The fixture is declared before the router, so the router is destroyed first, while the control
// server it was set up with still exists.
struct Resolving {
  test::ControlFixture f;
  std::unique_ptr<GatewayRouter> router;

  explicit Resolving(const std::string& def = "smart", Json keys = nullptr, RouterSettings extra = {}) {
    // Two servers with no model in common, so the server name in a result shows which model lookup
    // found it. "mistral" comes first and is the default the "auto" tests expect.
    f.servers(Json::array({serverJson("d2", "desk", "https://100.64.0.2:36130", "aa", {"mistral", "llama3"}),
                           serverJson("dev-self", "self", "https://100.64.0.1:36130", "bb", {"phi3"})}));
    // A null argument means the usual three providers; a test that needs a key to be missing
    // passes its own object.
    if (keys.is_null())
      keys = {{"openai", cloudJson("https://api.openai.example/v1")},
              {"anthropic", cloudJson("https://api.anthropic.example/v1")},
              {"azure", cloudJson("https://res.azure.example", "api_key_header", "azure", "2024-02-01")}};
    f.keys(keys);
    f.routes(standardRoutes(def));
    // The fixture supplies the base settings, and only these three fields are taken from extra. A
    // test that sets another field there sees no effect.
    RouterSettings s = f.settings();
    s.route = extra.route;
    s.hostedMode = extra.hostedMode;
    s.tunnelHub = extra.tunnelHub;
    router = std::make_unique<GatewayRouter>(s);
    // resolve works from what these stores hold, so they are loaded once the fixture has its data
    // and before any test asks.
    router->targets().refresh(Context());
    router->keys().refresh(Context());
    router->routes().refresh(Context());
  }

  // "name|model" of each candidate, or the error text.
  std::vector<std::string> resolve(const std::string& model, std::map<std::string, std::string> headers = {},
                                   const std::string& body = "{}") {
    // The lookup is by exact name, so a test must spell a header the way the router asks for it.
    // The map is captured by copy and stays valid as long as the context does.
    RouteCtx rc = buildRouteCtx(model, "", body, [headers](std::string_view name) {
      auto it = headers.find(std::string(name));
      return it == headers.end() ? std::string() : it->second;
    });
    auto got = router->resolve(model, &rc);
    // An error becomes a one-element list, so success and failure can share the same expected type
    // in the table.
    if (!got) return {"error: " + got.error().message()};
    std::vector<std::string> out;
    for (const auto& c : *got) out.push_back(c.name + "|" + c.model);
    return out;
  }
};

struct ResolveCase {
  std::string model;
  std::map<std::string, std::string> headers;
  std::vector<std::string> want;
};

// GoogleTest prints a parameter through this operator, so a failing row is named by its model.
std::ostream& operator<<(std::ostream& os, const ResolveCase& c) { return os << c.model; }

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, GivesTheCandidatesOrTheClientsError) {
  // One setup serves all the rows in a process; that works because router->resolve is const and no
  // row changes the stores.
  static Resolving r;
  const auto& c = GetParam();
  EXPECT_EQ(r.resolve(c.model, c.headers), c.want);
}

using V = std::vector<std::string>;

// With "smart" as default, "auto" without a header matches the second rule and gets the route's
// three targets, of which "weird" drops out, leaving two. "mistral" is found locally but "Mistral"
// is not, since local names match by exact letter case, and it goes to OpenAI. "/x" has its slash
// at position 0, so it names no provider and is treated as a bare name. The last row shows that an
// error from the cloud lookup reaches the client unchanged, where a missing key would give the
// message about the dashboard.
INSTANTIATE_TEST_SUITE_P(
    Table, Resolve,
    ::testing::Values(
        ResolveCase{"auto", {}, V{"local:desk|llama3", "openai|gpt-4o"}},
        ResolveCase{"auto", {{"X-Tier", "gold"}}, V{"anthropic|claude"}},
        ResolveCase{"smart", {{"X-Tier", "silver"}}, V{"local:desk|llama3", "openai|gpt-4o"}},
        ResolveCase{"local/phi3", {}, V{"local:self|phi3"}},
        ResolveCase{"local/nope", {}, V{"error: no online AI server has model \"nope\""}},
        ResolveCase{"anthropic/claude-3/opus", {}, V{"anthropic|claude-3/opus"}},
        ResolveCase{"groq/llama", {},
                    V{"error: no API key for provider \"groq\" — add one in the dashboard (model \"llama\")"}},
        ResolveCase{"mistral", {}, V{"local:desk|mistral"}},
        ResolveCase{"Mistral", {}, V{"openai|Mistral"}},
        ResolveCase{"gpt-4.1", {}, V{"openai|gpt-4.1"}},
        ResolveCase{"/x", {}, V{"openai|/x"}},
        ResolveCase{"ghost", {},
                    V{"error: route \"ghost\" has no usable target right now (no matching AI server online, and no "
                      "configured provider key)"}},
        ResolveCase{"empty-rule", {}, V{"openai|gpt"}},
        ResolveCase{"azure/gpt-4o", {}, V{"azure|gpt-4o"}},
        ResolveCase{"azure/x/../../other?y=", {},
                    V{"error: model \"x/../../other?y=\" cannot name an Azure deployment: it holds \"/\""}}));

TEST(ResolveRules, AMatchingRuleIsLoggedWithTheTargetsItUses) {
  Resolving r;
  testing::CapturedLog log;
  EXPECT_EQ(r.resolve("smart", {{"X-Tier", "gold"}}), V{"anthropic|claude"});
  EXPECT_EQ(r.resolve("smart"), (V{"local:desk|llama3", "openai|gpt-4o"}));
  EXPECT_EQ(log.count("[gateway] route \"smart\" matched conditional rule → 1 target(s)"), 1u);
  // The count is of the targets in the list, before any is dropped, so it is 3 although only two
  // candidates came back. It also shows that the "ne" metadata condition holds for a request with
  // no metadata.
  EXPECT_EQ(log.count("[gateway] route \"smart\" matched conditional rule → 3 target(s)"), 1u);
  // Without a route context no rule is checked.
  auto plain = r.router->resolve("smart", nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->front().name, "local:desk");
}

TEST(ResolveRules, TargetsCarryTheirTimeoutAndRetries) {
  Resolving r;
  auto got = r.router->resolve("timed", nullptr);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().timeout, 1500ms);
  EXPECT_EQ(got->front().retries, (RetryPolicy{2, Backoff::Constant, 10}));
  // A model asked for directly has no route target behind it, so the timeout stays zero and no
  // retry policy is set.
  auto plain = r.router->resolve("gpt-4o", nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->front().timeout, Duration::zero());
  EXPECT_FALSE(plain->front().retries);
}

TEST(ResolveAuto, ADefaultNamingNoRouteFallsThroughToTheAutoModels) {
  Resolving r("missing");
  // No route is called "missing", so the auto models apply: the default local model first, then
  // the default cloud model, which has no provider prefix and goes to OpenAI.
  EXPECT_EQ(r.resolve("auto"), (V{"local:desk|mistral", "openai|gpt-4o-mini"}));

  RouterSettings extra;
  // Configured names replace both defaults, and the prefix in the cloud name moves it from OpenAI
  // to Anthropic.
  extra.route.autoLocalModel = "phi3";
  extra.route.autoCloudModel = "anthropic/claude";
  Resolving chosen("missing", nullptr, extra);
  EXPECT_EQ(chosen.resolve("auto"), (V{"local:self|phi3", "anthropic|claude"}));
}

TEST(ResolveAuto, NothingOnlineAndNoOpenAIKeyGivesTheAutoMessage) {
  // Only Anthropic has a key, so the default cloud model, an OpenAI one, yields no candidate.
  Resolving r("missing", {{"anthropic", cloudJson("https://a/v1")}});
  r.f.servers(Json::array());
  // The constructor has already loaded two servers; without this second refresh the router would
  // go on using them.
  r.router->targets().refresh(Context());
  EXPECT_EQ(r.resolve("auto"), V{"error: \"auto\" needs an online AI server or a cloud key — neither is available"});
  // "foo" is tried locally and then as "openai/foo"; with neither available the client is told to
  // add a provider prefix.
  EXPECT_EQ(r.resolve("foo"),
            V{"error: model \"foo\" not on any AI server and no cloud provider prefix — try \"<provider>/foo\""});
}

// A hub that holds tunnels to the listed devices of user "u1".
class ListedHub final : public TunnelHub {
 public:
  explicit ListedHub(std::vector<std::string> devices) : devices_(std::move(devices)) {}
  std::shared_ptr<RoundTripper> forDevice(const std::string& user, const std::string& device) override {
    // Tunnels exist for "u1" alone, so the hosted tests pass only if the router asks the hub on
    // behalf of that user.
    if (user != "u1" || std::find(devices_.begin(), devices_.end(), device) == devices_.end()) return nullptr;
    return std::make_shared<NoTrip>();
  }
  std::optional<DeviceTunnel> anyDevice(const std::string& user) override {
    // The first device in the constructor's order is handed out, which makes the choice
    // predictable for the tests.
    if (user != "u1" || devices_.empty()) return std::nullopt;
    return DeviceTunnel{devices_.front(), std::make_shared<NoTrip>()};
  }

 private:
  struct NoTrip final : RoundTripper {
    // Resolving only picks candidates and sends nothing; a request that did get here would fail
    // visibly.
    Result<std::unique_ptr<net::Response>> roundTrip(const Context&, net::ClientRequest) override {
      return fail("not used here");
    }
  };
  std::vector<std::string> devices_;
};

TEST(ResolveHosted, LocalTargetsGoThroughTunnels) {
  RouterSettings extra;
  extra.hostedMode = true;
  // "d9" comes before "d7", so a result with d9 shows that the hub's own first choice was taken,
  // not the lowest name.
  extra.tunnelHub = std::make_shared<ListedHub>(std::vector<std::string>{"d9", "d7"});
  extra.route = *routeConfigFromJson(standardRoutes("smart"));  // a hosted gateway never fetches routes
  Resolving r("smart", nullptr, extra);
  EXPECT_EQ(r.resolve("smart"), (V{"local:d9 (tunnel)|llama3", "openai|gpt-4o"}));
  // The header value has spaces around it, which resolve trims before the device is looked up.
  EXPECT_EQ(r.resolve("local/phi3", {{"X-CV-Target-Device", " d7 "}}), V{"local:d7 (tunnel)|phi3"});
  // The hub has no tunnel to "d1", and a device that was asked for by name is not replaced by
  // another one that is connected.
  EXPECT_EQ(r.resolve("local/phi3", {{"X-CV-Target-Device", "d1"}}),
            V{"error: no online AI server has model \"phi3\""});
}

TEST(ResolveHosted, ARouteOfUnreachableLocalTargetsSaysSo) {
  test::ControlFixture f;
  // The control server offers routes without a "home", so the test can tell them from the
  // configured ones.
  f.routes(standardRoutes("smart"));
  RouterSettings s = f.settings();
  s.hostedMode = true;  // no hub: no tunnel reaches any device
  s.route.routes = parseRouteConfig(R"({"routes":{"home":{"targets":[{"type":"local","model":"llama3"}]}}})")->routes;
  GatewayRouter router(s);
  // If this refresh replaced the configured routes, "home" would be no route any more and would be
  // tried as a model name, ending in a different error.
  router.routes().refresh(Context());  // a hosted gateway keeps the routes of its configuration
  auto got = router.resolve("home", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "route \"home\" resolved to local targets only, which this hosted gateway can't reach — add a cloud target "
            "to the route");
}

}  // namespace
}  // namespace cv::gateway
