// Who gets through the gateways' authentication: the bearer table through a real server,
// the key cache on a manual clock, and the decoding of a key's scope.
#include "gateway/auth_validator.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/manual_clock.hpp"
#include "gateway/test_control.hpp"
#include "hosted/control_plane_validator.hpp"
#include "net/live_server_test_util.hpp"
#include "testing/case_name.hpp"

namespace cv::gateway {
namespace {

using cv::testing::PrintTo;
using namespace std::chrono_literals;

// The gateway is set up for this one user, so a valid key or token of anyone else is recognised
// and still answered 403.
constexpr const char* kOwner = "u-owner";
constexpr const char* kServiceToken = "svc-secret-token";
// Filled, empty, null and absent lists in one reply: the handler must print them as "routes[fast]
// providers[] tools- agents-".
constexpr const char* kScopedKeyReply =
    R"({"user_id":"u-owner","allow_routes":["fast"],"allow_providers":[],"allow_tools":null})";

// A gateway's authentication in front of a handler that writes down who came through, with
// the key validator asking `control` and user tokens going to the control-plane validator.
struct Guarded {
  // The validator keeps a pointer to the clock, so a manual clock must be declared before the
  // Guarded that uses it.
  explicit Guarded(Clock& clock = systemClock()) {
    control.setKey("cvgwk_scoped", 200, kScopedKeyReply);
    control.setKey("cvgwk_unscoped", 200, R"({"user_id":"u-owner","allow_routes":null})");
    control.setKey("cvgwk_other", 200, R"({"user_id":"u-other"})");
    // The control server answers 200 here, so the refusal has to come from decoding the empty user
    // id.
    control.setKey("cvgwk_blank_user", 200, R"({"user_id":""})");
    control.setToken("owner-token", kOwner);
    control.setToken("other-token", "u-other");
    GatewayAuthOptions opts;
    opts.baseUrl = control.url();
    opts.fallback = std::make_shared<hosted::ControlPlaneValidator>(control.url(), std::make_shared<net::Client>());
    opts.clock = &clock;
    validator = std::make_shared<GatewayAuthValidator>(opts);
    hosted::AuthOptions auth;
    auth.userId = kOwner;
    auth.serviceToken = kServiceToken;
    // The reply names the user and scope that withAuth attached to the request, so a test can read
    // from the body what was passed on.
    server.emplace(hosted::withAuth(validator, auth, [](net::Request& req, net::ResponseWriter& w) {
      (void)w.write(test::describeCaller(req));
    }));
  }
  // A refusal such as 401 is a successful Result with that status; the error side means the
  // request itself failed. The 30s limit keeps a hung server from hanging the run.
  Result<net::Client::Full> get(const std::string& path, const char* authorization) {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
    if (authorization) req.headers.set("Authorization", authorization);
    return client.fetch(Context().withTimeout(30s), std::move(req));
  }

  // Destruction runs backwards through these members: the client and the server go first, while
  // the validator and the control server behind them still exist.
  test::KeyControl control;
  std::shared_ptr<GatewayAuthValidator> validator;
  std::optional<net::testserver::LiveServer> server;
  net::Client client;
};

struct BearerCase {
  const char* name;
  const char* path;
  const char* authorization;  // nullptr: no header
  int status;
  const char* passed;  // what the handler saw, when it ran
  size_t keyChecks;
  size_t tokenChecks;
};

class GatewayAuth : public ::testing::TestWithParam<BearerCase> {};

// Each case builds its own Guarded, so the cache starts empty and the counters at zero.
TEST_P(GatewayAuth, AnswersByTheTable) {
  Guarded g;
  const auto& c = GetParam();
  auto res = g.get(c.path, c.authorization);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, c.status);
  if (c.status == 200) {
    EXPECT_EQ(res->body, c.passed);
  } else {
    // 401 and 403 carry the same body, so just the status tells an unknown caller from a known one
    // who is not the owner.
    EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n");
  }
  // The counts show which path a token took: a gateway key costs one key check, a user token one
  // token check, the service token or a malformed header neither.
  EXPECT_EQ(g.control.keyChecks(), c.keyChecks);
  EXPECT_EQ(g.control.tokenChecks(), c.tokenChecks);
}

// "svc-secret-toke" is one character short of the service token and lacks the key prefix, so it
// goes to the control plane as a user token: 0 key checks, 1 token check, 401. The lower-case
// "bearer" row ends at 401 with no check at all, which pins an exact match of the scheme.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayAuth,
    ::testing::Values(
        BearerCase{"HealthIsOpen", "/v1/health", nullptr, 200, "user=- scope=-", 0, 0},
        BearerCase{"NoHeader", "/v1/models", nullptr, 401, "", 0, 0},
        BearerCase{"EmptyBearer", "/v1/models", "Bearer ", 401, "", 0, 0},
        BearerCase{"BearerWithoutSpace", "/v1/models", "Bearer", 401, "", 0, 0},
        BearerCase{"LowerCaseScheme", "/v1/models", "bearer cvgwk_scoped", 401, "", 0, 0},
        BearerCase{"OtherScheme", "/v1/models", "Basic cvgwk_scoped", 401, "", 0, 0},
        BearerCase{"ServiceTokenPassesUnscopedWithoutAUserCheck", "/v1/models", "Bearer svc-secret-token", 200,
                   "user=- scope=-", 0, 0},
        BearerCase{"ServiceTokenPrefixIsAUserToken", "/v1/models", "Bearer svc-secret-toke", 401, "", 0, 1},
        BearerCase{"ScopedKeyCarriesItsScope", "/v1/models", "Bearer cvgwk_scoped", 200,
                   "user=u-owner scope=routes[fast] providers[] tools- agents-", 1, 0},
        BearerCase{"KeyWithNullListsHasNoScope", "/v1/models", "Bearer cvgwk_unscoped", 200,
                   "user=u-owner scope=-", 1, 0},
        BearerCase{"RejectedKey", "/v1/models", "Bearer cvgwk_revoked", 401, "", 1, 0},
        BearerCase{"KeyWithoutUser", "/v1/models", "Bearer cvgwk_blank_user", 401, "", 1, 0},
        BearerCase{"OtherUsersKey", "/v1/models", "Bearer cvgwk_other", 403, "", 1, 0},
        BearerCase{"OwnersUserToken", "/v1/models", "Bearer owner-token", 200, "user=u-owner scope=-", 0, 1},
        BearerCase{"OtherUsersToken", "/v1/models", "Bearer other-token", 403, "", 0, 1},
        BearerCase{"UnknownUserToken", "/v1/models", "Bearer nobody", 401, "", 0, 1},
        // Only the key prefix marks a key: a token that merely contains it is a user token.
        BearerCase{"PrefixInsideAUserToken", "/v1/models", "Bearer x-cvgwk_scoped", 401, "", 0, 1}),
    [](const auto& info) { return info.param.name; });

// Refusals are not cached, so the i-th request brings the key checks to exactly i.
TEST(GatewayKeys, ARejectedKeyIsAskedAgainEveryTime) {
  Guarded g;
  for (int i = 1; i <= 3; ++i) {
    auto res = g.get("/v1/models", "Bearer cvgwk_revoked");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(g.control.keyChecks(), size_t(i));
  }
  // Once the control server accepts it, it works at once.
  g.control.setKey("cvgwk_revoked", 200, R"({"user_id":"u-owner"})");
  EXPECT_EQ(g.get("/v1/models", "Bearer cvgwk_revoked")->status, 200);
}

// Follows one key through the default 60s lifetime: verified at 0s, served from the cache at 59s,
// verified again at 60s.
TEST(GatewayKeys, AnAcceptedKeyIsNotAskedAgainFor60sSoARevocationTakesAtMostThat) {
  ManualClock clock;
  Guarded g(clock);
  // knownUser reads the cache without asking the control server, so it has no answer until a
  // request has verified the key.
  EXPECT_FALSE(g.validator->knownUser("cvgwk_scoped")) << "nothing is known before the first check";
  EXPECT_EQ(g.get("/v1/models", "Bearer cvgwk_scoped")->status, 200);
  EXPECT_EQ(g.validator->knownUser("cvgwk_scoped"), std::optional<std::string>(kOwner));
  g.control.setKey("cvgwk_scoped", 401, "{}");  // revoked on the control server

  clock.advance(59s);
  auto cached = g.get("/v1/models", "Bearer cvgwk_scoped");
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(cached->body, "user=u-owner scope=routes[fast] providers[] tools- agents-") << "the scope is cached too";
  // Still 1: the control server would answer 401 by now, so the 200 above came from the cache.
  EXPECT_EQ(g.control.keyChecks(), 1u);

  // 59s + 1s is exactly the lifetime, and the entry no longer counts; being read at 59s did not
  // extend it.
  clock.advance(1s);
  EXPECT_EQ(g.get("/v1/models", "Bearer cvgwk_scoped")->status, 401);
  EXPECT_EQ(g.control.keyChecks(), 2u);
}

// Requests with one key that miss the cache together verify it once.
TEST(GatewayKeys, ConcurrentMissesVerifyTheKeyOnce) {
  // The stalled reply keeps the first verification in flight while the other callers arrive with
  // the same key.
  testing::FakeControlServer control;
  control.http().on("GET", test::kKeyVerifyPath, testing::Reply(200).stall().body(R"({"user_id":"u-owner"})"));
  GatewayAuthOptions opts;
  opts.baseUrl = control.url();
  GatewayAuthValidator validator(opts);
  // Each slot starts as a failure, so an answer that was never stored is caught below. The vector
  // has its full size before the threads start, so their references stay valid, and each thread
  // writes just its own element.
  std::vector<Result<hosted::ScopedUser>> answers(8, fail("not run"));
  std::vector<std::thread> callers;
  for (auto& a : answers) callers.emplace_back([&] { a = validator.validateWithScope(Context(), "cvgwk_shared"); });
  ASSERT_TRUE(control.waitFor("GET", test::kKeyVerifyPath, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other callers reach the wait meanwhile
  // With the stall replaced before the release, a second verification would be answered at once
  // and show up in the count instead of holding up the joins.
  control.http().on("GET", test::kKeyVerifyPath, testing::Reply(200).body(R"({"user_id":"u-owner"})"));
  control.http().release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(control.http().count("GET", test::kKeyVerifyPath), 1u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->userId, "u-owner");
  }
}

TEST(GatewayKeys, AnUnreachableControlServerIsATransportErrorAnd401) {
  Guarded g;
  g.control.control.http().stop();
  // The validator is called directly because over HTTP the cause is lost: withAuth turns this
  // error into a plain 401, as the last check shows.
  auto direct = g.validator->validateWithScope(Context().withTimeout(10s), "cvgwk_scoped");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message(), "unauthorized") << "the transport error comes back as it is";
  EXPECT_EQ(g.get("/v1/models", "Bearer cvgwk_scoped")->status, 401);
}

TEST(GatewayKeys, UserTokensWithoutAFallbackAreRefused) {
  test::KeyControl control;
  // The control server knows this token, so the refusal below can come only from the missing
  // fallback; the zero token checks confirm that nothing was asked.
  control.setToken("owner-token", kOwner);
  GatewayAuthOptions opts;
  opts.baseUrl = control.url();
  GatewayAuthValidator v(opts);
  auto user = v.validate(Context().withTimeout(10s), "owner-token");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), "unauthorized");
  EXPECT_EQ(control.tokenChecks(), 0u);
}

// validateScoped on a validator that knows no scopes: its user, unrestricted.
TEST(GatewayKeys, ValidateScopedOnAPlainValidatorGivesNoScope) {
  // Overrides validate alone, so validateScoped has to get by with what the base class provides
  // for the rest.
  struct Plain final : hosted::AuthValidator {
    Result<std::string> validate(const Context&, const std::string& token) override {
      if (token == "t") return std::string("u1");
      return fail("nope");
    }
  } plain;
  auto user = hosted::validateScoped(plain, Context(), "t");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->userId, "u1");
  EXPECT_FALSE(user->scope);
  EXPECT_FALSE(hosted::validateScoped(plain, Context(), "x"));
}

// ---------------------------------------------------------------------------------------

struct ScopeCase {
  const char* name;
  const char* reply;
  std::optional<hosted::KeyScope> scope;  // expected; ignored when the reply is refused
  bool accepted = true;
};

class KeyScopeDecoding : public ::testing::TestWithParam<ScopeCase> {};

// The scope is compared as an optional of optionals, so "no scope", "list absent" and "list empty"
// count as three different results.
TEST_P(KeyScopeDecoding, KeepsAbsentAndEmptyListsApart) {
  const auto& c = GetParam();
  auto user = parseKeyVerifyReply(c.reply);
  if (!c.accepted) {
    ASSERT_FALSE(user) << "accepted a reply that must be refused";
    // Each refused reply gives this same message, whether it is bad JSON, a wrong type or a
    // missing user.
    EXPECT_EQ(user.error().message(), "unauthorized");
    return;
  }
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->userId, "u1");
  EXPECT_EQ(user->scope, c.scope);
}

using Names = std::vector<std::string>;
// KeyScope is filled in the order routes, providers, tools, agents. "Mixed" sends tools before
// providers, so it also shows that lists are matched by key, not by position. In
// "EmptyRoutesOthersNull" a single empty list is enough to make a scope, and "OnlyAgents" carries
// an unknown field that must be ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyScopeDecoding,
    ::testing::Values(
        ScopeCase{"ListsMissing", R"({"user_id":"u1"})", std::nullopt},
        ScopeCase{"ListsNull",
                  R"({"user_id":"u1","allow_routes":null,"allow_providers":null,"allow_tools":null,"allow_agents":null})",
                  std::nullopt},
        ScopeCase{"EmptyRoutesOthersNull", R"({"user_id":"u1","allow_routes":[],"allow_providers":null})",
                  hosted::KeyScope{Names{}, std::nullopt, std::nullopt, std::nullopt}},
        ScopeCase{"Mixed",
                  R"({"user_id":"u1","allow_routes":["a","b"],"allow_tools":[],"allow_agents":null,"allow_providers":["openai"]})",
                  hosted::KeyScope{Names{"a", "b"}, Names{"openai"}, Names{}, std::nullopt}},
        ScopeCase{"OnlyAgents", R"({"user_id":"u1","allow_agents":["planner"],"extra":1})",
                  hosted::KeyScope{std::nullopt, std::nullopt, std::nullopt, Names{"planner"}}},
        ScopeCase{"UserMissing", R"({"allow_routes":["a"]})", std::nullopt, false},
        ScopeCase{"UserEmpty", R"({"user_id":""})", std::nullopt, false},
        ScopeCase{"UserNull", R"({"user_id":null})", std::nullopt, false},
        ScopeCase{"UserNotAString", R"({"user_id":7})", std::nullopt, false},
        ScopeCase{"ListNotAList", R"({"user_id":"u1","allow_routes":"a"})", std::nullopt, false},
        ScopeCase{"ListOfNumbers", R"({"user_id":"u1","allow_routes":[1]})", std::nullopt, false},
        ScopeCase{"NotAnObject", R"(["u1"])", std::nullopt, false},
        ScopeCase{"NotJson", "user_id=u1", std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

// The AI gateway reads a present empty list as no restriction; the MCP and A2A gateways as
// a restriction to nothing. Absent lists restrict neither.
TEST(KeyScopeLists, EmptyMeansAllForTheAIGatewayAndNoneForTheAgentGateways) {
  // The two readings part in one row alone, the present empty list: true for the first, false for
  // the second.
  struct Case {
    hosted::ScopeList list;
    const char* name;
    bool all;   // allowsEmptyMeansAll
    bool none;  // allowsEmptyMeansNone
  } cases[] = {
      {std::nullopt, "x", true, true},
      {Names{}, "x", true, false},
      {Names{"a", "b"}, "b", true, true},
      {Names{"a", "b"}, "c", false, false},
      {Names{"a"}, "A", false, false},  // names compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hosted::allowsEmptyMeansAll(c.list, c.name), c.all) << test::describeList(c.list) << " " << c.name;
    EXPECT_EQ(hosted::allowsEmptyMeansNone(c.list, c.name), c.none) << test::describeList(c.list) << " " << c.name;
  }
}

}  // namespace
}  // namespace cv::gateway
