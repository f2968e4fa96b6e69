// The card relay: fetched from the agent's origin with its credentials, pointed back
// through the gateway, and never passed on cut off.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "a2a/card.hpp"
#include "a2a/test_gateway.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::a2a {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::Reply;

// Being a std::string lets `"/a2a/planner" + kCardPath` concatenate, which two literals could not
// do.
const std::string kCardPath = "/.well-known/agent-card.json";

// Builds a card with an address in each place the gateway has to change: "url",
// "supportedInterfaces" and "additionalInterfaces". It prefers GRPC at first, so a test can see
// that turn into JSONRPC. The skills do not depend on `agentBase`, which is why cardFrom("")
// serves as the reference for the untouched part.
json cardFrom(const std::string& agentBase) {
  return {{"name", "Planner"},
          {"url", agentBase + "/agents/planner/rpc"},
          {"preferredTransport", "GRPC"},
          {"supportedInterfaces",
           json::array({{{"url", agentBase + "/agents/planner/rpc"}, {"protocolBinding", "JSONRPC"}},
                        {{"url", agentBase + "/rest"}, {"protocolBinding", "HTTP+JSON"}},
                        {{"url", "grpc.example:443"}, {"protocolBinding", "GRPC"}}})},
          {"additionalInterfaces", json::array({{{"url", agentBase + "/v03"}, {"transport", "JSONRPC"}}})},
          {"skills", json::array({{{"id", "plan"}}})}};
}

struct CardRelay : ::testing::Test {
  FakeHttpServer agent;
  test::LiveA2A a2a;
  void SetUp() override {
    // The cookie is a probe: relayCard builds its reply headers itself, so nothing the agent sets
    // may show up at the client.
    agent.on("GET", kCardPath, Reply(200).header("Content-Type", "application/json").header("Set-Cookie", "a=b")
                                   .body(cardFrom(agent.url()).dump()));
    AgentSpec planner = test::agentAt("planner", agent.url() + "/agents/planner/rpc", "Key k-1");
    // With the agent's credentials under a header of their own, an Authorization header seen at
    // the agent could only be the caller's.
    planner.authHeader = "X-Agent-Key";
    // None of the four agents after the planner can deliver a card. The first three are refused by
    // relayCard's URL check, for a missing host, a missing scheme and the scheme "ws"; "down"
    // passes that check and fails when the connection is tried.
    a2a.cfg.agents = {planner,
                      test::agentAt("nohost", "http:///rpc"),
                      test::agentAt("notaurl", "planner.local/rpc"),
                      test::agentAt("socket", "ws://127.0.0.1:1/rpc"),
                      test::agentAt("down", "http://127.0.0.1:1/rpc")};
    a2a.start();
  }
};

TEST_F(CardRelay, ComesFromTheOriginWithCredentialsAndPointsThroughTheGateway) {
  // The scoped key is enough here because its agent list names the planner.
  auto reply = a2a.call("GET", "/a2a/planner" + kCardPath, "", test::kPlannerKey);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(reply->headers.has("Set-Cookie"));
  auto card = json::parse(reply->body);
  // The expected address takes https and the host from the request that came in, and the agent's
  // name in place of the endpoint path "/agents/planner/rpc".
  std::string through = "https://127.0.0.1:" + std::to_string(a2a.gateway->port()) + "/a2a/planner";
  EXPECT_EQ(card["url"], through);
  EXPECT_EQ(card["preferredTransport"], "JSONRPC");
  ASSERT_EQ(card["supportedInterfaces"].size(), 1u) << "only the JSON-RPC interface is reachable here";
  EXPECT_EQ(card["supportedInterfaces"][0]["url"], through);
  EXPECT_EQ(card["additionalInterfaces"][0]["url"], through);
  EXPECT_EQ(card["skills"], cardFrom("").at("skills")) << "the rest of the card is the agent's";

  // The fake agent is asked by exact path, so a request to
  // "/agents/planner/rpc/.well-known/agent-card.json" would leave this list empty.
  auto seen = agent.requests("GET", kCardPath);
  ASSERT_EQ(seen.size(), 1u) << "fetched from the origin's root, not below the agent's path";
  EXPECT_EQ(seen[0].headers.get("X-Agent-Key"), "Key k-1");
  EXPECT_FALSE(seen[0].headers.has("Authorization")) << "the caller's key stays at the gateway";
}

TEST_F(CardRelay, FailuresAnswer502AndAgentRefusalsPassThrough) {
  struct Case {
    const char* name;
    std::string agentName;
    int status;
    std::string error;  // prefix of "error"; "" when the agent's body passes
  } cases[] = {
      {"URL without a host", "nohost", 502, "bad agent URL"},
      {"not a URL", "notaurl", 502, "bad agent URL"},
      {"not HTTP", "socket", 502, "bad agent URL"},
      {"agent down", "down", 502, R"(Get "http://127.0.0.1:1/.well-known/agent-card.json": )"},
  };
  // Each error is compared as a prefix, because the "down" message ends in the system's own
  // wording for the refused connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = a2a.call("GET", "/a2a/" + c.agentName + kCardPath);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(json::parse(reply->body)["error"].get<std::string>().starts_with(c.error)) << reply->body;
  }
  // Takes the place of the card from SetUp. The plain text comes back unchanged because relayCard
  // rewrites a body only when the status is 200.
  agent.on("GET", kCardPath, Reply(404).header("Content-Type", "text/plain").body("no card here"));
  auto missing = a2a.call("GET", "/a2a/planner" + kCardPath);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no card here");
}

TEST(CardRelayLimit, ACardOverTheLimitIs502NotACutCard) {
  FakeHttpServer agent;
  test::LiveA2A a2a;
  a2a.cfg.bodyLimit = 2048;
  a2a.cfg.agents = {test::agentAt("big", agent.url() + "/rpc"), test::agentAt("fits", agent.url() + "/rpc")};
  a2a.start();
  json card = cardFrom(agent.url());
  // The description alone is twice the limit of 2048, so the card is too large whatever port the
  // agent's URL has.
  card["description"] = std::string(4096, 'x');
  // The size has to be noticed while reading: relayCard looks at no length header, it relies on
  // what readUpTo reports after the limit.
  agent.on("GET", kCardPath, Reply(200).header("Content-Type", "application/json").chunk(card.dump()));
  auto big = a2a.call("GET", "/a2a/big" + kCardPath);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 502);
  EXPECT_EQ(json::parse(big->body)["error"], "agent card larger than 2048 bytes");

  // The limit is inclusive. The 2048 spaces are not JSON, so no rewritten card comes back and the
  // relay passes the bytes on as they are.
  agent.on("GET", kCardPath, Reply(200).header("Content-Type", "application/json").body(std::string(2048, ' ')));
  auto fits = a2a.call("GET", "/a2a/fits" + kCardPath);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200) << "a card of exactly the limit passes";
}

TEST(CardThroughGateway, LeavesWhatIsNotACardObjectAlone) {
  // nullopt tells the relay to keep the agent's body, so text that is not JSON, or JSON that is
  // not an object, still reaches the client unchanged.
  EXPECT_EQ(cardThroughGateway("not json", "https://g/a2a/x"), std::nullopt);
  EXPECT_EQ(cardThroughGateway("[1]", "https://g/a2a/x"), std::nullopt);
  EXPECT_EQ(cardThroughGateway(R"({"name":"n"})", "https://g/a2a/x"), R"({"name":"n"})")
      << "a card without addresses gains none";
}

}  // namespace
}  // namespace cv::a2a
