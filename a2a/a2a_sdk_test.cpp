// The official A2A JavaScript SDK on both sides of the gateway: its client finds an agent
// by the card the gateway relays and sends, streams and is refused through it; the agent
// behind is the SDK's own server, which wants credentials only the gateway has.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "a2a/test_gateway.hpp"
#include "base/text.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/interop_scripts.hpp"

namespace cv::a2a {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The Node scripts are found in the source tree through CV_SOURCE_DIR, so the tests work from
// whatever directory they are started in.
const std::string kInteropDir = std::string(CV_SOURCE_DIR) + "/testing/interop";
constexpr const char* kEchoKey = "cvgwk_echo";

struct Node {
  platform::LinuxProcessRunner runner;

  // Sets `why` only when something is missing, so it is meaningful only after a false return;
  // SetUp turns it into the skip message.
  bool ready(std::string& why) {
    auto missing = testing::interopMissing(runner, kInteropDir, {"@a2a-js/sdk", "express"});
    if (missing) why = *missing;
    return !missing;
  }

  // The SDK agent, running until the test ends; its port once it listens.
  struct Agent {
    std::unique_ptr<platform::PipedProcess> process;
    int port = 0;
  };
  // Blocks until the agent has printed its first line, a JSON object with its port. Each failure
  // is recorded without ending the test and leaves port at 0, the value a caller has to check
  // before using the agent.
  Agent startAgent(const Context& lifetime) {
    Agent agent;
    auto p = runner.startPiped(lifetime, {.argv = {"node", kInteropDir + "/a2a_agent.mjs"}});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return agent;
    agent.process = std::move(*p);
    std::string out;
    // A read may return part of a line, such as `{"port":41` and then `234}` with the newline, so
    // pieces are joined until a newline shows up. The 30 seconds apply to each read, not to the
    // whole loop; an empty piece counts as a failed start.
    while (out.find('\n') == std::string::npos) {
      auto piece = agent.process->read(Context().withTimeout(30s), 4096);
      if (!piece || piece->empty()) {
        ADD_FAILURE() << "the agent did not start: " << agent.process->errorTail();
        return agent;
      }
      out += *piece;
    }
    agent.port = json::parse(out.substr(0, out.find('\n')))["port"].get<int>();
    return agent;
  }

  // Runs the client script once for the comma-separated `ops` and returns one JSON result for
  // each, keyed by the op's name. NODE_EXTRA_CA_CERTS adds the gateway's certificate to the ones
  // Node accepts; without it the HTTPS connection would be refused.
  std::map<std::string, json> client(const std::string& agentUrl, const std::string& certPem, const std::string& token,
                                     const std::string& ops) {
    platform::ProcessSpec spec;
    spec.argv = {"node", kInteropDir + "/a2a_client.mjs", agentUrl, token, ops};
    spec.env = {{"NODE_EXTRA_CA_CERTS", certPem}};
    return testing::runScriptOps(runner, spec, ops);
  }
};

// Members are destroyed in reverse order, so the agent's process goes before the context and the
// runner it was started with.
struct SdkThroughGateway : ::testing::Test {
  Node node;
  test::LiveA2A a2a;
  Node::Agent agent;

  // The agent starts first because its port is part of the URL configured for "echo"; keys,
  // guardrails and agents are all in place before start().
  void SetUp() override {
    std::string why;
    if (!node.ready(why)) GTEST_SKIP() << why;
    agent = node.startAgent(a2a.ctx);
    // A fatal failure in SetUp keeps the test body from running, so no test talks to port 0.
    ASSERT_NE(agent.port, 0);
    a2a.keys.setKey(kEchoKey, 200, R"({"user_id":"u-owner","allow_agents":["echo"]})");
    guardrails::Guardrails g;
    g.blockedPatterns = {"SECRET"};
    a2a.cfg.guardrails = g;
    a2a.cfg.agents = {test::agentAt("echo", "http://127.0.0.1:" + std::to_string(agent.port) + "/agents/echo/rpc",
                                    "Bearer agent-secret")};
    a2a.start();
  }
  // TearDown also runs after a skipped or failed SetUp, when there may be no process.
  void TearDown() override {
    if (agent.process) agent.process->closeInput();
  }
  std::string agentUrl() const { return "https://127.0.0.1:" + std::to_string(a2a.gateway->port()) + "/a2a/echo"; }
  std::string cert() const { return a2a.state.path() + "/.tls/cert.pem"; }
};

TEST_F(SdkThroughGateway, CardSendAndStreamWithAUserTokenAndAScopedKey) {
  for (std::string token : {test::kOwnerToken, kEchoKey}) {
    SCOPED_TRACE(token);
    // Both passes share one gateway and its records pile up, so the second pass counts from here.
    size_t recordsBefore = a2a.usage->calls().size();
    // With the trailing slash a relative card path resolves below the agent; without it, URL
    // resolution would replace "echo" itself.
    auto out = node.client(agentUrl() + "/", cert(), token, "card,send,stream,send_secret");

    EXPECT_EQ(out["card"]["kind"], "card") << out["card"].dump();
    EXPECT_EQ(out["card"]["urls"], json::array({agentUrl()})) << "the client is sent back through the gateway";

    EXPECT_EQ(out["send"]["kind"], "send") << out["send"].dump();
    EXPECT_EQ(out["send"]["texts"], json::array({"echo: hello"}));

    EXPECT_EQ(out["stream"]["kind"], "stream") << out["stream"].dump();
    auto events = out["stream"]["events"];
    // One task event and four artifacts make five; other events may come on top.
    ASSERT_GE(events.size(), 5u) << events.dump();
    EXPECT_EQ(events[0], "task");
    std::vector<std::string> artifacts;
    // "artifact:" is nine characters, so "artifact:one" yields "one"; events of other kinds are
    // skipped.
    for (const auto& e : events)
      if (e.get<std::string>().starts_with("artifact:")) artifacts.push_back(e.get<std::string>().substr(9));
    EXPECT_EQ(artifacts, (std::vector<std::string>{"stream", "one", "two", "three"})) << "event by event, in order";

    EXPECT_EQ(out["send_secret"]["kind"], "error") << out["send_secret"].dump();
    EXPECT_NE(out["send_secret"].value("message", "").find("message blocked by a content guardrail"), std::string::npos)
        << out["send_secret"].dump();

    auto calls = a2a.usage->calls();
    // Four operations but three records: fetching the card is not metered.
    ASSERT_EQ(calls.size(), recordsBefore + 3) << "the send, the streamed send and the blocked send are metered";
    EXPECT_EQ(calls[recordsBefore].status, 200);
    EXPECT_EQ(calls[recordsBefore + 1].status, 200);
    // The client got a JSON-RPC error over HTTP 200; 422 exists only in the usage record.
    EXPECT_EQ(calls[recordsBefore + 2].status, 422);
  }
}

// The scope check comes before the card relay, so the client fails while looking up the agent and
// its message is never sent. It also comes before the call's meter is created, hence no records.
TEST_F(SdkThroughGateway, AKeyWithoutTheAgentIsRefusedAtTheCard) {
  auto out = node.client(agentUrl() + "/", cert(), test::kNoAgentKey, "send");
  EXPECT_EQ(out["send"]["kind"], "error") << out["send"].dump();
  EXPECT_EQ(out["send"].value("message", ""),
            "Failed to fetch Agent Card from " + agentUrl() + "/.well-known/agent-card.json: 403")
      << out["send"].dump();
  EXPECT_EQ(a2a.usage->records().size(), 0u);
}

}  // namespace
}  // namespace cv::a2a
