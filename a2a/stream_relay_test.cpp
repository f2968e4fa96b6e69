// Every method but the screened send goes to the agent as it came and comes back as the
// agent sends it, event by event; a call that carries a message is still screened and
// metered, whatever its method.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>

#include "a2a/test_gateway.hpp"
#include "net/sse.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::a2a {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::Reply;

// Every request carries id 9, so the tests can check that an answer the gateway writes itself
// keeps the caller's id.
std::string call(const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", method}, {"params", params}}.dump();
}

json messageSaying(const std::string& text) {
  return {{"message", {{"role", "user"}, {"parts", json::array({{{"kind", "text"}, {"text", text}}})}}}};
}

// One server-sent event with n in its result; the blank line at the end is what completes the
// event for a reader.
std::string event(int n) {
  return "data: " + json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", {{"n", n}}}}.dump() + "\n\n";
}

// A latch the agent waits on, bounded so that a gateway that holds events back fails the
// test instead of hanging it.
struct Latch {
  std::mutex mu;  // guards open
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // True once released, also when release() came before the wait, because the predicate is checked
  // first; false when ten seconds pass with open still unset.
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
};

// A gateway with one agent, "planner", served by the fake server, and a guardrail that blocks the
// text SECRET. The guardrail and the agent go into cfg before start(), which builds the gateway
// from it.
struct StreamRelay : ::testing::Test {
  FakeHttpServer agent;
  test::LiveA2A a2a;
  void SetUp() override {
    guardrails::Guardrails g;
    g.blockedPatterns = {"SECRET"};
    a2a.cfg.guardrails = g;
    a2a.cfg.agents = {test::agentAt("planner", agent.url() + "/rpc", "Bearer agent-secret")};
    a2a.start();
  }
  // Needs a started gateway, since the fingerprint comes from it.
  std::unique_ptr<net::Client> client() { return hosted::pinnedClient(a2a.gateway->certFingerprint()); }
  net::ClientRequest streamRequest(const std::string& text, const std::string& method = "message/stream") {
    net::ClientRequest req;
    req.method = "POST";
    req.url = a2a.url("/a2a/planner");
    req.headers.set("Authorization", std::string("Bearer ") + test::kOwnerToken);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "text/event-stream");
    req.body = call(method, messageSaying(text));
    return req;
  }
};

// The agent stops between events 1 and 2 until the client has read the first. A gateway that
// collected the whole answer would leave the latch closed: the agent gives up after 10 seconds and
// sets agentWaitedInVain. The client's own limit of 30 seconds is longer, so the failure shows in
// that flag and not as a client timeout.
TEST_F(StreamRelay, TheClientHasTheFirstEventBeforeTheAgentSendsTheLast) {
  Latch clientSawFirst;
  std::atomic<bool> agentWaitedInVain{false};
  agent.on("POST", "/rpc", [&](net::Request& req, net::ResponseWriter& w) {
    (void)net::readAll(*req.body);
    w.headers().set("Content-Type", "text/event-stream");
    // Sent only so that the test can check that it does not reach the client.
    w.headers().set("Set-Cookie", "agent=private");
    w.writeHeader(200);
    (void)w.write(event(1));
    (void)w.flush();
    if (!clientSawFirst.wait()) agentWaitedInVain = true;
    (void)w.write(event(2));
    (void)w.write(event(3));
  });
  auto c = client();
  auto resp = c->send(Context().withTimeout(std::chrono::seconds(30)), streamRequest("plan step by step"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->headers.get("Content-Type"), "text/event-stream");
  EXPECT_FALSE((*resp)->headers.has("Set-Cookie"));
  net::SseReader events((*resp)->body());
  std::vector<int> seen;
  for (;;) {
    auto ev = events.next();
    ASSERT_TRUE(ev) << ev.error().message();
    // An empty value is the clean end of the stream; a broken one fails the assertion above.
    if (!*ev) break;
    seen.push_back(json::parse((*ev)->data)["result"]["n"].get<int>());
    if (seen.size() == 1) clientSawFirst.release();
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(agentWaitedInVain) << "the first event was held back until the agent's last";

  auto sent = agent.requests("POST", "/rpc");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Accept"), "text/event-stream");
  // The agent gets the credential configured for it, not the owner token the client sent.
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer agent-secret");
  auto calls = a2a.usage->calls();
  ASSERT_EQ(calls.size(), 1u) << "a streamed send is metered";
  EXPECT_EQ(calls[0].status, 200);
  EXPECT_EQ(calls[0].route, "planner");
}

// A block is answered with HTTP 200 and a JSON-RPC error, while the usage record for the same call
// says 422. The methods differ to show that the message in params decides, not the method name.
TEST_F(StreamRelay, AMessageInAnyMethodIsScreenedBeforeItIsRelayed) {
  for (std::string method : {"message/stream", "SendStreamingMessage", "tasks/anything"}) {
    SCOPED_TRACE(method);
    auto reply = a2a.post("/a2a/planner", call(method, messageSaying("the SECRET plan")));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    auto body = json::parse(reply->body);
    EXPECT_EQ(body["id"], 9);
    EXPECT_EQ(body["error"]["code"], -32010);
    EXPECT_EQ(body["error"]["message"], "message blocked by a content guardrail");
  }
  EXPECT_EQ(agent.requests().size(), 0u);
  auto calls = a2a.usage->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& r : calls) EXPECT_EQ(r.status, 422);
  // Three calls, each leaving one call record and one guardrail record: 3 x 2 = 6.
  EXPECT_EQ(a2a.usage->records().size(), 6u) << "each block is a guardrail event too";
}

TEST_F(StreamRelay, CallsWithoutAMessageGoAsTheyCameUnmetered) {
  // 202 is used because a relay that wrote its own 200 would then be noticed.
  agent.on("POST", "/rpc", Reply(202).header("Content-Type", "application/json").body(R"({"jsonrpc":"2.0","id":9,"result":{"state":"SECRET"}})"));
  // The uneven spacing would be lost if the body were decoded and encoded again, so the comparison
  // of bytes below would fail.
  std::string body = "{ \"jsonrpc\":\"2.0\", \"id\":9, \"method\":\"tasks/get\", \"params\":{\"id\":\"SECRET-task\"} }";
  auto reply = a2a.post("/a2a/planner", body);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 202) << "the agent's status";
  EXPECT_EQ(json::parse(reply->body)["result"]["state"], "SECRET") << "relayed answers are not screened";
  auto sent = agent.requests("POST", "/rpc");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, body) << "byte for byte";
  EXPECT_EQ(a2a.usage->records().size(), 0u);
}

// The agent sends one whole event, begins a second and resets the connection. The 200 has already
// gone out by then, so the client can learn of the cut only as a read error, while the usage
// record holds 502.
TEST_F(StreamRelay, AStreamCutMidEventReachesTheClientCut) {
  agent.on("POST", "/rpc", Reply(200).header("Content-Type", "text/event-stream").chunk(event(1)).chunk("data: {\"jsonrpc\"").reset());
  auto c = client();
  auto resp = c->send(Context().withTimeout(std::chrono::seconds(30)), streamRequest("plan"));
  ASSERT_TRUE(resp) << resp.error().message();
  net::SseReader events((*resp)->body());
  auto first = events.next();
  ASSERT_TRUE(first && *first) << "the whole event before the cut arrives";
  auto rest = events.next();
  EXPECT_FALSE(rest) << "the cut is an error, never a clean end";
  (*resp)->close();
  auto calls = a2a.usage->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, 502);
}

// With the agent stopped, the send fails before any reply head exists, so the gateway writes the
// 502 itself and meters the same status.
TEST_F(StreamRelay, AnAgentThatIsDownIs502) {
  agent.stop();
  auto reply = a2a.post("/a2a/planner", call("message/stream", messageSaying("plan")));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 502);
  // The text goes on with the port, so only the part before it is compared.
  EXPECT_TRUE(json::parse(reply->body)["error"].get<std::string>().starts_with("Post \"http://127.0.0.1:"));
  ASSERT_EQ(a2a.usage->calls().size(), 1u);
  EXPECT_EQ(a2a.usage->calls()[0].status, 502);
}

}  // namespace
}  // namespace cv::a2a
