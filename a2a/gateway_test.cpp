// The gateway's own answers: health, authentication, agent routing and key scopes, bad
// JSON-RPC, the start-up errors and the pinned-port rule.
#include "a2a/gateway.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "a2a/test_gateway.hpp"
#include "hosted/live_servers.hpp"
#include "net/server.hpp"
#include "testing/captured_log.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::a2a {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::Reply;

// A valid send with a single text part. The routing tests post it wherever the body is not the
// point, so a refusal must come from the path, the key or the method.
constexpr const char* kSend = R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"parts":[{"kind":"text","text":"hi"}]}}})";
constexpr const char* kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"kind":"message","parts":[{"kind":"text","text":"hello"}]}})";

// Both named agents share one server and one URL, so the number of POSTs to "/rpc" is the number
// of sends that got through, whichever agent was named. The third agent has an empty name and must
// not be counted.
struct Routed : ::testing::Test {
  FakeHttpServer agent;
  test::LiveA2A a2a;
  void SetUp() override {
    agent.on("POST", "/rpc", Reply(200).header("Content-Type", "application/json").body(kAnswer));
    // The agent does offer a card, so the 403 for a card request in the routing table comes from
    // the gateway and not from a missing card.
    agent.on("GET", "/.well-known/agent-card.json",
             Reply(200).header("Content-Type", "application/json").body(R"({"name":"p","url":"http://x/rpc"})"));
    a2a.cfg.agents = {test::agentAt("planner", agent.url() + "/rpc"), test::agentAt("writer", agent.url() + "/rpc"),
                      test::agentAt("", agent.url() + "/rpc")};
    a2a.start();
  }
};

TEST_F(Routed, HealthIsOpenAndCountsAgents) {
  // The last argument is the bearer token; empty means the call carries none, and health must
  // answer all the same.
  auto health = a2a.call("GET", "/health", "", "");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  auto body = json::parse(health->body);
  EXPECT_EQ(body["role"], "a2a-gateway");
  EXPECT_EQ(body["version"], "1.0.0");
  EXPECT_EQ(body["ready"], true);
  EXPECT_EQ(body["agents"], 2) << "the agent without a name is dropped";
  EXPECT_TRUE(body["uptime_sec"].is_number_integer());

  // Without a token this is still 405 and not 401: the path is open for any method, and the router
  // then refuses the POST.
  auto post = a2a.call("POST", "/health", "", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "method not allowed\n");
}

// Every answer of the routing steps, in the order the gateway checks them.
TEST_F(Routed, PathScopeAndMethodDecideTheAnswer) {
  // The two "ghost" rows pin the order of scope and lookup: for the same missing agent the
  // planner's key gets 403, while the owner's token, which has no agent list, gets 404. An empty
  // agent list permits no agent, whereas a key with no list at all permits each of them.
  struct Case {
    const char* name;
    std::string method, path, bearer;
    int status;
    std::string body;  // "" when the agent answers
  } cases[] = {
      {"no token", "POST", "/a2a/planner", "", 401, R"({"error":"unauthorized"})"},
      {"another user's token", "POST", "/a2a/planner", test::kStrangerToken, 403, R"({"error":"unauthorized"})"},
      {"no agent name", "POST", "/a2a/", test::kOwnerToken, 404, R"({"error":"no agent in path"})"},
      {"empty agent list refuses a send", "POST", "/a2a/planner", test::kNoAgentKey, 403,
       R"({"error":"agent not permitted for this key: planner"})"},
      {"empty agent list refuses the card", "GET", "/a2a/planner/.well-known/agent-card.json", test::kNoAgentKey, 403,
       R"({"error":"agent not permitted for this key: planner"})"},
      {"an agent outside the key's list", "POST", "/a2a/writer", test::kPlannerKey, 403,
       R"({"error":"agent not permitted for this key: writer"})"},
      {"scope is checked before the agent is looked up", "POST", "/a2a/ghost", test::kPlannerKey, 403,
       R"({"error":"agent not permitted for this key: ghost"})"},
      {"unknown agent", "POST", "/a2a/ghost", test::kOwnerToken, 404, R"({"error":"unknown agent: ghost"})"},
      {"not a POST", "GET", "/a2a/planner", test::kOwnerToken, 405, "method not allowed\n"},
      {"the key's agent", "POST", "/a2a/planner", test::kPlannerKey, 200, ""},
      {"a key without an agent list", "POST", "/a2a/writer", test::kToolsOnlyKey, 200, ""},
      {"a key without any scope", "POST", "/a2a/writer", test::kAnyAgentKey, 200, ""},
      {"the service token", "POST", "/a2a/writer", test::kServiceToken, 200, ""},
      {"a path below the agent", "POST", "/a2a/planner/anything/else", test::kOwnerToken, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a POST carries the message, so the rows expecting 200 have something the agent can
    // answer.
    auto reply = a2a.call(c.method, c.path, c.method == "POST" ? kSend : "", c.bearer);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    if (!c.body.empty()) {
      // JSON errors end in a newline that the table leaves out; the 405 text already includes its
      // own.
      EXPECT_EQ(reply->body, c.status == 405 ? c.body : c.body + "\n");
    } else {
      EXPECT_EQ(json::parse(reply->body)["result"]["parts"][0]["text"], "hello");
    }
  }
  // Only the calls that passed every check reached the agent, all at its one URL.
  EXPECT_EQ(agent.count("POST", "/rpc"), 5u);
}

TEST_F(Routed, BodiesThatAreNotOneJsonRpcObjectAreParseErrors) {
  // In turn: text that is no JSON, a batch array, an object as id, a number as method, and
  // brackets nested 600 deep, which the parser has to survive as well as refuse.
  for (const std::string& body : std::vector<std::string>{"not json", R"([{"jsonrpc":"2.0","id":1,"method":"message/send"}])",
                           R"({"jsonrpc":"2.0","id":{"x":1},"method":"message/send"})",
                           R"({"jsonrpc":"2.0","id":1,"method":7})", std::string(600, '[') + std::string(600, ']')}) {
    // Cut to 60 characters, as the nested body would put 1200 brackets into a failure message.
    SCOPED_TRACE(body.substr(0, 60));
    auto reply = a2a.post("/a2a/planner", body);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    // Comparing the whole object also shows that the error has no "id" member. The HTTP status
    // stays 200; only the JSON-RPC code -32700 tells of the failure.
    EXPECT_EQ(json::parse(reply->body),
              json::parse(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"));
  }
  EXPECT_EQ(agent.count("POST", "/rpc"), 0u);
}

TEST(A2AGatewayBodies, OverTheLimitAreRefusedBeforeTheAgent) {
  FakeHttpServer agent;
  test::LiveA2A a2a;
  a2a.cfg.bodyLimit = 1024;
  a2a.cfg.agents = {test::agentAt("planner", agent.url() + "/rpc")};
  a2a.start();
  // Leading spaces are legal JSON, so this message would parse if it were read whole. Its size,
  // over 4096 bytes against a limit of 1024, is the only reason to refuse it, and the refusal is a
  // plain HTTP 400 and not a JSON-RPC error.
  auto reply = a2a.post("/a2a/planner", std::string(4096, ' ') + kSend);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(json::parse(reply->body)["error"], "body too large");
  EXPECT_EQ(agent.requests().size(), 0u);
}

TEST(A2AGatewayStart, NeedsAValidator) {
  testing::TempDir state;
  A2AConfig cfg;
  // With a directory given, start() does not look up the default state path.
  cfg.stateDir = state.path();
  cfg.pinnedPort = 0;
  auto g = A2AGateway::start(Context(), cfg);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "a2a gateway: AuthValidator required");
}

TEST(A2AGatewayStart, FallsBackFromATakenPinnedPortWithItsOwnWords) {
  // Port 0 lets the system choose a free port. `holder` keeps it bound to the end of the test, so
  // the gateway is certain to find its pinned port taken.
  auto holder = net::Server::listen("127.0.0.1", 0, {}, [](net::Request&, net::ResponseWriter&) {});
  ASSERT_TRUE(holder) << holder.error().message();
  int taken = (*holder)->port();
  // Capturing has to begin before start(), since both expected lines are logged while the gateway
  // comes up.
  testing::CapturedLog log;
  test::LiveA2A a2a;
  a2a.cfg.pinnedPort = taken;
  a2a.start();
  EXPECT_NE(a2a.gateway->port(), taken);
  auto lines = log.lines();
  bool fellBack = false, online = false;
  for (const auto& line : lines) {
    // The reason in the brackets is the system's wording, so only the text on either side of it is
    // checked.
    if (line.find("[a2a-gateway] pinned port " + std::to_string(taken) + " unavailable (") != std::string::npos &&
        line.ends_with(") — ephemeral"))
      fellBack = true;
    if (line.find("[a2a-gateway] online — :" + std::to_string(a2a.gateway->port()) + ", cert_sha256=" +
                  a2a.gateway->certFingerprint()) != std::string::npos)
      online = true;
  }
  EXPECT_TRUE(fellBack) << ::testing::PrintToString(lines);
  EXPECT_TRUE(online) << ::testing::PrintToString(lines);
  auto health = a2a.call("GET", "/health", "", "");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
}

TEST(A2AGatewayRun, ListsItsActualPortAndCertificateOnlyWhileRunning) {
  auto holder = net::Server::listen("127.0.0.1", 0, {}, [](net::Request&, net::ResponseWriter&) {});
  ASSERT_TRUE(holder) << holder.error().message();
  hosted::LiveServers live;
  test::LiveA2A a2a;
  a2a.cfg.pinnedPort = (*holder)->port();  // taken: the gateway falls back to a free port
  a2a.cfg.liveServers = &live;
  Context run;
  Status ended;
  // runA2AGateway blocks until `run` is cancelled, so it needs a thread of its own. `ended` is
  // written there and may be read only after the join.
  std::thread runner([&] { ended = runA2AGateway(run, a2a.cfg); });
  std::optional<hosted::LiveServer> listed;
  // Waits for the listing at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !listed; ++i) {
    listed = live.find(hosted::kLiveA2AGateway);
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cancel and join come before the first assertion after the thread starts: a failing ASSERT
  // returns from the test, and destroying a thread that is still joinable terminates the process.
  run.cancel();
  runner.join();
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->port, (*holder)->port());
  EXPECT_GT(listed->port, 0);
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(listed->fingerprint.size(), 64u);
  EXPECT_FALSE(live.find(hosted::kLiveA2AGateway));
  // Ending through the context counts as success, not as an error.
  EXPECT_TRUE(ended) << ended.error().message();
}

}  // namespace
}  // namespace cv::a2a
