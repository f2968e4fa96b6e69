// The screened send: what the agent receives, what the client gets back and what is
// metered, for each way a send can go.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "a2a/test_gateway.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::a2a {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::Reply;

// The "note" outside the message contains SECRET in each send. If screening reached beyond the
// message, even the harmless texts would be blocked.
std::string sendSaying(const std::string& text, const std::string& method = "message/send") {
  return json{{"jsonrpc", "2.0"},
              {"id", "req-7"},
              {"method", method},
              {"params",
               {{"message", {{"role", "user"}, {"parts", json::array({{{"kind", "text"}, {"text", text}}})}}},
                {"configuration", {{"blocking", true}, {"note", "SECRET stays outside the message"}}}}}}
      .dump();
}

// The id differs from the caller's "req-7", so an answer passed on without its id replaced would
// be noticed.
Reply agentSays(const std::string& text) {
  json answer = {{"jsonrpc", "2.0"},
                 {"id", "agent-own-id"},
                 {"result", {{"kind", "message"}, {"parts", json::array({{{"kind", "text"}, {"text", text}}})}}}};
  return Reply(200).header("Content-Type", "application/json").body(answer.dump());
}

// Redaction of personal data is on in each set of guardrails made here, whatever the patterns are.
guardrails::Guardrails blocking(std::vector<std::string> patterns, std::string action = "block") {
  guardrails::Guardrails g;
  g.blockedPatterns = std::move(patterns);
  g.blockedAction = std::move(action);
  g.piiRedact = true;
  return g;
}

struct MessageSend : ::testing::Test {
  FakeHttpServer agent;
  test::LiveA2A a2a;
  void SetUp() override {
    // The mode shows up in the usage records as gatewayKind "hosted".
    a2a.cfg.mode = gateway::GatewayMode::Hosted;
    a2a.cfg.guardrails = blocking({"SECRET", "LEAK"});
    // This agent's guardrails block only "hello". Since "my SECRET plan" gets through to it, its
    // own set replaces the gateway-wide one and is not merged with it.
    AgentSpec own = test::agentAt("strict", agent.url() + "/rpc", "Bearer agent-secret");
    own.guardrails = blocking({"hello"});
    a2a.cfg.agents = {test::agentAt("planner", agent.url() + "/rpc", "Bearer agent-secret"), own,
                      test::agentAt("down", "http://127.0.0.1:1/rpc")};
    a2a.start();
  }
};

// Runs each case through one gateway and checks three things: the client's answer, whether the
// agent was called, and what was recorded.
TEST_F(MessageSend, EachOutcomeAnswersAndMetersAsSpecified) {
  struct Case {
    const char* name;
    std::string agentName, text;
    std::optional<Reply> reply;  // none: the agent is never asked
    int code;                    // 0: the agent's answer comes back
    std::string message;         // the error text, or the answer's text
    int metered;
    const char* event;  // the guardrail event's phase, or null
  } cases[] = {
      {"answered", "planner", "plan a trip", agentSays("sure"), 0, "sure", 200, nullptr},
      {"input blocked", "planner", "my SECRET plan", std::nullopt, -32010, "message blocked by a content guardrail", 422,
       "input"},
      {"output blocked", "planner", "plan", agentSays("a LEAK"), -32010, "agent response blocked by a content guardrail",
       422, "output"},
      {"output redacted", "planner", "plan", agentSays("mail bob@example.com"), 0, "mail [REDACTED-EMAIL]", 200, nullptr},
      {"the agent's own guardrails win", "strict", "my SECRET plan", agentSays("ok"), 0, "ok", 200, nullptr},
      {"and block on their own", "strict", "hello there", std::nullopt, -32010, "message blocked by a content guardrail",
       422, "input"},
      {"agent error status", "planner", "plan", Reply(500).body("boom"), -32603, "agent HTTP 500", 500, nullptr},
      {"agent answers garbage", "planner", "plan", Reply(200).body("<html>"), -32603, "agent returned invalid JSON-RPC",
       502, nullptr},
      {"agent answers JSON that is no answer", "planner", "plan", Reply(200).body(R"({"jsonrpc":"2.0","id":1})"), -32603,
       "agent returned invalid JSON-RPC", 502, nullptr},
      {"agent down", "down", "plan", std::nullopt, -32603, "agent error: Post \"http://127.0.0.1:1/rpc\": ", 502, nullptr},
  };
  // The agent and the usage log keep adding up over all cases, so each case is judged by the
  // difference to these totals.
  size_t callsBefore = 0, recordsBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered for one call only, so a reply cannot leak into the next case.
    if (c.reply) agent.once("POST", "/rpc", *c.reply);
    auto reply = a2a.post("/a2a/" + c.agentName, sendSaying(c.text));
    ASSERT_TRUE(reply) << reply.error().message();
    // Even a blocked or failed send is HTTP 200 at the client. The failure is in the JSON-RPC
    // error, and the 422, 500 or 502 appears only in the metering.
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers.get("Content-Type"), "application/json");
    auto body = json::parse(reply->body);
    EXPECT_EQ(body["id"], "req-7") << "every answer carries the caller's id";
    if (c.code == 0) {
      EXPECT_EQ(body["result"]["parts"][0]["text"], c.message);
    } else {
      EXPECT_EQ(body["error"]["code"], c.code);
      // Only a prefix, since the "agent down" message ends in the system's text for the failed
      // connection.
      EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(c.message)) << body.dump();
    }
    // A blocked input must leave the count unchanged. So does "down", whose URL points at another
    // port than this fake agent.
    EXPECT_EQ(agent.count("POST", "/rpc"), callsBefore + (c.reply ? 1 : 0));
    callsBefore = agent.count("POST", "/rpc");

    auto records = a2a.usage->records();
    // Just the records this case added: with three recorded before and five now, the last two.
    auto fresh = std::vector(records.begin() + recordsBefore, records.end());
    recordsBefore = records.size();
    // A blocked send leaves two records, the guardrail event first and then the call; any other
    // send leaves the call alone.
    ASSERT_EQ(fresh.size(), c.event ? 2u : 1u);
    const auto& call = fresh.back();
    EXPECT_EQ(call.status, c.metered);
    EXPECT_EQ(call.route, c.agentName);
    EXPECT_EQ(call.userId, test::kOwner);
    EXPECT_EQ(call.deviceId, "dev-a2a");
    EXPECT_EQ(call.gatewayKind, "hosted");
    EXPECT_EQ(call.provider, "");
    EXPECT_EQ(call.model, "");
    if (c.event) {
      ASSERT_TRUE(fresh[0].guardrail);
      EXPECT_EQ(fresh[0].guardrail->phase, c.event);
      EXPECT_EQ(fresh[0].guardrail->layer, "blocklist");
      EXPECT_EQ(fresh[0].guardrail->action, "block");
      EXPECT_EQ(fresh[0].route, "") << "a blocklist event names no route";
    }
  }
}

TEST_F(MessageSend, TheAgentGetsTheRedactedMessageWithItsOtherParamsAndItsOwnCredentials) {
  agent.on("POST", "/rpc", agentSays("ok"));
  // The caller brings its own bearer token and a protocol header. The agent must get the header,
  // but its configured credentials in place of the token.
  auto reply = a2a.call("POST", "/a2a/planner", sendSaying("write to ann@example.com"), test::kOwnerToken,
                        [] {
                          net::Headers h;
                          h.set("A2A-Version", "1.0");
                          return h;
                        }());
  ASSERT_TRUE(reply) << reply.error().message();
  auto seen = agent.requests("POST", "/rpc");
  ASSERT_EQ(seen.size(), 1u);
  auto sent = json::parse(seen[0].body);
  // The address is replaced before the message leaves the gateway, so the agent never sees it.
  EXPECT_EQ(sent["params"]["message"]["parts"][0]["text"], "write to [REDACTED-EMAIL]");
  EXPECT_EQ(sent["params"]["configuration"]["note"], "SECRET stays outside the message")
      << "only the message is screened";
  EXPECT_EQ(sent["id"], "req-7");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer agent-secret");
  EXPECT_EQ(seen[0].headers.get("A2A-Version"), "1.0");
  EXPECT_EQ(seen[0].headers.get("Accept"), "application/json");
}

// The current protocol's name for a send is screened and metered like "message/send".
TEST_F(MessageSend, SendMessageIsTheSameScreenedSend) {
  // No reply is registered at the agent, as the send must end at the gateway with the guardrail
  // code -32010.
  auto reply = a2a.post("/a2a/planner", sendSaying("my SECRET", "SendMessage"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(json::parse(reply->body)["error"]["code"], -32010);
  EXPECT_EQ(agent.count("POST", "/rpc"), 0u);
  // calls() holds the call records without the guardrail event, so one blocked send counts once.
  ASSERT_EQ(a2a.usage->calls().size(), 1u);
  EXPECT_EQ(a2a.usage->calls()[0].status, 422);
}

// Decoders of Go-style JSON read members in any letter case, so a member under another case
// is screened as the one it stands for.
TEST_F(MessageSend, MembersInAnyLetterCaseAreScreened) {
  // The first body changes the case of both levels. The second has a harmless "message" next to a
  // "MESSAGE" with the blocked word, so screening just one of them would miss it. The third shows
  // that a streaming send is refused in the same way.
  for (std::string body : {
           R"({"jsonrpc":"2.0","id":1,"method":"message/send","PARAMS":{"Message":{"text":"my SECRET"}}})",
           R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"text":"fine"},"MESSAGE":{"text":"SECRET"}}})",
           R"({"jsonrpc":"2.0","id":1,"method":"message/stream","params":{"mEssage":{"text":"SECRET"}}})",
       }) {
    SCOPED_TRACE(body);
    auto reply = a2a.post("/a2a/planner", body);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(json::parse(reply->body)["error"]["message"], "message blocked by a content guardrail");
  }
  EXPECT_EQ(agent.count("POST", "/rpc"), 0u);

  // The same on the way back: the lower-case result is fine and the capitalised one holds the
  // blocked word, so the answer as a whole is refused.
  agent.on("POST", "/rpc", Reply(200).body(R"({"jsonrpc":"2.0","id":1,"result":{"text":"fine"},"Result":{"text":"a LEAK"}})"));
  auto reply = a2a.post("/a2a/planner", sendSaying("plan"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(json::parse(reply->body)["error"]["message"], "agent response blocked by a content guardrail");
}

// An agent that never answers is given up at the agent call limit; the client hears why.
TEST(MessageSendLimit, AStalledAgentEndsAtTheCallLimit) {
  FakeHttpServer agent;
  // The agent accepts the call but holds its reply back until release().
  agent.on("POST", "/rpc", Reply().stall());
  test::LiveA2A a2a;
  // Far below the default of 120 seconds, so the test ends quickly.
  a2a.cfg.agentCallTimeout = std::chrono::milliseconds(200);
  a2a.cfg.agents = {test::agentAt("slow", agent.url() + "/rpc")};
  a2a.start();
  for (std::string method : {"message/send", "message/stream"}) {
    SCOPED_TRACE(method);
    auto reply = a2a.post("/a2a/slow", sendSaying("plan", method));
    ASSERT_TRUE(reply) << reply.error().message();
    // The same time-out looks different to the client: a send gets HTTP 200 with the JSON-RPC code
    // -32603, a stream gets the HTTP status 502.
    if (method == "message/send") {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(json::parse(reply->body)["error"]["code"], -32603);
    } else {
      EXPECT_EQ(reply->status, 502);
    }
  }
  // Whatever the client saw, both calls are metered as 502.
  auto calls = a2a.usage->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, 502);
  EXPECT_EQ(calls[1].status, 502);
  // Lets the held replies go before the fake agent is destroyed at the end of the test.
  agent.release();
}

}  // namespace
}  // namespace cv::a2a
