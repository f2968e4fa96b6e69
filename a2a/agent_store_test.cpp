// The agent list: the control server's material as read, the store's refresh (replace on
// success, keep on any failure), its five-minute loop, and the heartbeat built from it.
#include "a2a/agent_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "a2a/test_gateway.hpp"
#include "base/manual_clock.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::a2a {
namespace {

using nlohmann::json;

const std::string kMaterialPath = "/api/a2a-agents/material";

TEST(AgentMaterial, KeepsSendableNamedSpecsAndRefusesWrongTypes) {
  // Three of the five specs are dropped: one has no name, one has a line break in its value and
  // one has a space in its header name. "planner" and "plain" remain, in the order they were sent.
  auto parsed = parseAgentMaterial(R"({"agents":[
      {"name":"planner","url":"https://p/rpc","auth_header":"X-Key","auth_value":"k","location":"device","device_id":"d2",
       "guardrails":{"blocked_patterns":["x"]}},
      {"name":"","url":"https://nameless"},
      {"name":"split","url":"https://s","auth_value":"Bearer a\r\nX-Injected: 1"},
      {"name":"badname","url":"https://b","auth_header":"X Key","auth_value":"v"},
      {"name":"plain","url":"https://plain"}],
    "guardrails":{"pii_redact":true}})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->agents.size(), 2u);
  const auto& planner = parsed->agents[0];
  EXPECT_EQ(planner.name, "planner");
  EXPECT_EQ(planner.authHeader, "X-Key");
  EXPECT_EQ(planner.authValue, "k");
  EXPECT_EQ(planner.deviceId, "d2");
  ASSERT_TRUE(planner.guardrails);
  EXPECT_EQ(planner.guardrails->blockedPatterns, std::vector<std::string>{"x"});
  EXPECT_EQ(parsed->agents[1].name, "plain");
  EXPECT_FALSE(parsed->agents[1].guardrails);
  ASSERT_TRUE(parsed->guardrails);
  EXPECT_TRUE(parsed->guardrails->piiRedact);

  // A null agent list is valid and means no agents, unlike the object in the next group.
  auto none = parseAgentMaterial(R"({"agents":null,"guardrails":null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->agents.empty());
  EXPECT_FALSE(none->guardrails);

  // In turn: an array at the top, text that is not JSON, an object for the list, a number for a
  // name and a string for a boolean. One wrong field is enough to refuse the whole reply.
  for (const char* bad : {"[]", "not json", R"({"agents":{}})", R"({"agents":[{"name":1}]})",
                          R"({"agents":[],"guardrails":{"pii_redact":"yes"}})"}) {
    EXPECT_FALSE(parseAgentMaterial(bad)) << bad;
  }
}

// `handed` keeps each value the sink receives, so its size tells how often guardrails were passed
// on. The sink captures `this`; `store` is declared last and therefore destroyed before the vector
// it writes to.
struct StoreRefresh : ::testing::Test {
  testing::FakeControlServer control;
  std::vector<std::optional<guardrails::Guardrails>> handed;
  std::unique_ptr<AgentStore> store;
  void SetUp() override {
    // The space in the device id is there to show that the query is encoded: "dev a2a" has to
    // arrive as "dev+a2a".
    MaterialSource source{control.url(), "dev a2a", "device-token", std::make_shared<net::Client>()};
    store = std::make_unique<AgentStore>(source, std::vector{test::agentAt("seed", "https://seed")},
                                         [this](auto g) { handed.push_back(std::move(g)); });
  }
};

TEST_F(StoreRefresh, ReplacesOnSuccessAndKeepsEverythingOnFailure) {
  // The agents are sent as b, a and expected as a, b, which shows the sorting; "seed" must be
  // gone, since a refresh replaces the list and does not add to it.
  control.replyJson("GET", kMaterialPath, 200,
                    {{"agents", json::array({{{"name", "b"}, {"url", "https://b"}}, {{"name", "a"}, {"url", "https://a"}}})},
                     {"guardrails", {{"blocked_patterns", {"x"}}}}});
  EXPECT_TRUE(store->refresh(Context()));
  EXPECT_EQ(store->sortedNames(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_TRUE(handed[0]);
  auto sent = control.http().requests("GET", kMaterialPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rawQuery, "device_id=dev+a2a");
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer device-token");

  // The first reply fails on its status, the second has status 200 but fails to decode because it
  // is an array. Both must leave the agents and the guardrails alone.
  for (auto [status, body] : std::vector<std::pair<int, Json>>{{500, Json::object()}, {200, Json::array()}}) {
    control.replyJson("GET", kMaterialPath, status, body);
    EXPECT_FALSE(store->refresh(Context()));
    EXPECT_EQ(store->sortedNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(handed.size(), 1u) << "a failed refresh keeps the guardrails too";
  }
  // One byte over the limit: 1048577 spaces against 1048576.
  control.http().on("GET", kMaterialPath, testing::Reply(200).body(std::string(kMaterialReplyLimit + 1, ' ')));
  EXPECT_FALSE(store->refresh(Context())) << "a reply over 1 MiB is not read";

  // An empty list in a good reply is a success and clears the store, where a failed refresh would
  // have kept a and b. The sink is called a second time, with nothing in it.
  control.replyJson("GET", kMaterialPath, 200, {{"agents", json::array()}, {"guardrails", nullptr}});
  EXPECT_TRUE(store->refresh(Context()));
  EXPECT_EQ(store->size(), 0u);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_FALSE(handed[1]) << "absent guardrails are handed on as none";
}

// Drives the gateway's own refresh loop on a manual clock, so the five minutes pass only when the
// test advances them.
TEST(AgentRefreshLoop, RefreshesAtOnceThenEveryFiveMinutesAndFeedsTheGuardrails) {
  ManualClock clock;
  testing::FakeHttpServer agent;
  // The fake agent answers every call with success, so an error in a reply can only come from the
  // gateway.
  agent.on("POST", "/rpc", testing::Reply(200).header("Content-Type", "application/json")
                               .body(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"));
  test::LiveA2A a2a;
  auto& control = a2a.keys.control;
  control.replyJson("GET", kMaterialPath, 200,
                    {{"agents", json::array({{{"name", "fresh"}, {"url", agent.url() + "/rpc"}}})},
                     {"guardrails", {{"blocked_patterns", {"SECRET"}}}}});
  a2a.cfg.clock = &clock;
  a2a.cfg.baseUrl = control.url();
  a2a.cfg.token = "device-token";
  a2a.cfg.agents = {test::agentAt("seed", agent.url() + "/rpc")};
  a2a.start();
  // The request arriving does not yet mean its reply was applied. The loop sets its next timer
  // after the refresh, so the wait for that timer is what makes the checks on the store below
  // reliable.
  ASSERT_TRUE(control.waitFor("GET", kMaterialPath, 1));
  ASSERT_TRUE(clock.waitForTimerDue(std::chrono::minutes(5))) << "the next refresh waits five minutes";
  EXPECT_EQ(a2a.gateway->store().sortedNames(), std::vector<std::string>{"fresh"});
  auto blocked = a2a.post("/a2a/fresh", R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":"SECRET"}})");
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(json::parse(blocked->body)["error"]["code"], -32010) << "the refreshed gateway-wide guardrails apply";

  // This reply has no "guardrails" key at all, which is read the same as null.
  control.replyJson("GET", kMaterialPath, 200, {{"agents", json::array({{{"name", "fresh"}, {"url", agent.url() + "/rpc"}}})}});
  clock.advance(std::chrono::minutes(5));
  ASSERT_TRUE(control.waitFor("GET", kMaterialPath, 2));
  // Waiting for the timer again makes sure the second reply is in effect before the same message
  // is sent once more.
  ASSERT_TRUE(clock.waitForTimerDue(std::chrono::minutes(5)));
  auto passes = a2a.post("/a2a/fresh", R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":"SECRET"}})");
  ASSERT_TRUE(passes) << passes.error().message();
  EXPECT_EQ(json::parse(passes->body)["result"]["ok"], true) << "a refresh without guardrails removes them";
}

// The agents are configured as writer, planner and reported in sorted order, with their number in
// localServers.
TEST(A2AHeartbeat, ReportsPortFingerprintAndTheAgents) {
  auto reporter = std::make_shared<hosted::test::RecordingReporter<gateway::GatewayStatusUpdate>>();
  test::LiveA2A a2a;
  a2a.cfg.statusReporter = reporter;
  a2a.cfg.agents = {test::agentAt("writer", "https://w"), test::agentAt("planner", "https://p")};
  a2a.start();
  ASSERT_TRUE(reporter->waitFor(1));
  // Only the first report is checked, so it must already be complete.
  auto u = reporter->reports()[0];
  EXPECT_EQ(u.listenPort, a2a.gateway->port());
  EXPECT_EQ(u.certSha256, a2a.gateway->certFingerprint());
  EXPECT_EQ(u.providers, (std::vector<std::string>{"planner", "writer"}));
  EXPECT_EQ(u.localServers, 2);
  EXPECT_EQ(u.lastError, "");
}

}  // namespace
}  // namespace cv::a2a
