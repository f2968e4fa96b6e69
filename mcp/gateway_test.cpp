// The gateway end to end on a loopback port: authentication, the JSON-RPC error answers,
// sessions and their upstreams, aggregation and broadcast, the sweep and shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/test_util.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::mcp {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Sends combinations of method, path and token through a live gateway. The token is judged first:
// without one, even an unknown path gives 401. Only an accepted token gets as far as the router's
// 405 for a method the path does not have. The svc token is accepted like the owner's.
TEST(McpGatewayAuth, HealthIsOpenEverythingElseNeedsTheOwner) {
  LiveGateway g;
  // This address is not contacted, as no session is opened here; the entry only makes the health
  // reply count one server.
  g.cfg.servers = {httpSpec("a", "http://127.0.0.1:1/mcp")};
  g.start();
  struct Case {
    std::string method, path, token;
    int status;
  } cases[] = {
      {"GET", "/health", "", 200},      {"POST", "/health", "owner", 405}, {"GET", "/mcp", "owner", 405},
      {"PUT", "/mcp", "owner", 405},    {"GET", "/mcp", "", 401},          {"POST", "/mcp", "", 401},
      {"POST", "/other", "", 401},      {"POST", "/mcp", "stranger", 403}, {"POST", "/mcp", "bogus", 401},
      {"DELETE", "/mcp", "svc", 204},   {"DELETE", "/mcp", "owner", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.token);
    net::ClientRequest req;
    req.method = c.method;
    req.url = g.url(c.path);
    if (!c.token.empty()) req.headers.set("Authorization", "Bearer " + c.token);
    auto r = g.client.fetch(Context().withTimeout(10s), std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 401 || c.status == 403) {
      // Both refusals have the same body, so only the status tells a 403 from a 401.
      EXPECT_EQ(json::parse(r->body), json({{"error", "unauthorized"}}));
    }
    if (c.status == 405) {
      EXPECT_EQ(r->body, "method not allowed\n");
    }
  }
  // Uptime is measured on the manual clock, so it is exactly 3 however long the requests above
  // took.
  g.clock.advance(3s);
  net::ClientRequest healthReq;
  healthReq.url = g.url("/health");
  auto health = g.client.fetch(Context().withTimeout(10s), std::move(healthReq));
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body),
            json::parse(R"({"version":"1.0.0","ready":true,"role":"mcp-gateway","servers":1,"uptime_sec":3})"));
}

// Checks the answers the gateway gives by itself, with no server configured. Each row expects HTTP
// 200, since a failure shows only in the JSON-RPC error.
TEST(McpGatewayErrors, BadBodiesAndUnknownSessionsGetTheirJsonRpcErrors) {
  LiveGateway g;
  g.start();
  std::string session = g.open();
  // 16 random bytes written as lowercase hex give 32 characters.
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The answer is compared as a whole, so a want without an id also proves that none was sent: a
  // body that fails to parse yields no id, and the notification had none. The 600 nested arrays
  // are well-formed JSON, so their parse error shows that depth is limited.
  struct Case {
    std::string name, body, session;
    json want;
  } cases[] = {
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", session,
       {{"jsonrpc", "2.0"}, {"error", {{"code", -32700}, {"message", "parse error"}}}}},
      {"not json", "{", session, {{"jsonrpc", "2.0"}, {"error", {{"code", -32700}, {"message", "parse error"}}}}},
      {"too deep", std::string(600, '[') + std::string(600, ']'), session,
       {{"jsonrpc", "2.0"}, {"error", {{"code", -32700}, {"message", "parse error"}}}}},
      {"no session", R"({"jsonrpc":"2.0","id":"q","method":"ping"})", "",
       {{"jsonrpc", "2.0"}, {"id", "q"},
        {"error", {{"code", -32600}, {"message", "missing or expired session — send initialize first"}}}}},
      {"unknown session notification", R"({"jsonrpc":"2.0","method":"notifications/x"})", "feed",
       {{"jsonrpc", "2.0"},
        {"error", {{"code", -32600}, {"message", "missing or expired session — send initialize first"}}}}},
      {"ping", R"({"jsonrpc":"2.0","id":5,"method":"ping"})", session, {{"jsonrpc", "2.0"}, {"id", 5}, {"result", json::object()}}},
      {"no upstream", R"({"jsonrpc":"2.0","id":6,"method":"prompts/get"})", session,
       {{"jsonrpc", "2.0"}, {"id", 6}, {"error", {{"code", -32601}, {"message", "no upstream served prompts/get"}}}}},
      {"empty lists", R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})", session,
       {{"jsonrpc", "2.0"}, {"id", 8}, {"result", {{"tools", json::array()}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = g.send("POST", c.body, "owner", c.session);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.j(), c.want);
  }
  // This is a well-formed ping, so the error comes from its size alone: 9 << 20 is 9437184
  // letters, more than a message may hold.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":")" + std::string(9 << 20, 'a') + "\"}}";
  EXPECT_EQ(g.send("POST", big, "owner", session).j()["error"]["code"], -32700);

  auto note = g.send("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "owner", session);
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(g.call(session, "ping")["result"], json::object()) << "the session still works";
}

// One of the three servers cannot be reached, and the session works with the other two.
// prompts/list merges both lists, prompts/get prefers b's result to a's error, and resources/read,
// which both refuse, returns one of the two errors.
TEST(McpGatewaySessions, UpstreamsAnswerAggregateAndBroadcast) {
  FakeMcpHttp a, b(/*sse=*/true);
  a.answer("prompts/list", {{"prompts", {{{"name", "pa"}}}}});
  b.answer("prompts/list", {{"prompts", {{{"name", "pb"}}}}});
  a.answer("prompts/get", {{"error", {{"code", -32602}, {"message", "no such prompt"}}}});
  b.answer("prompts/get", {{"messages", json::array()}});
  a.answer("resources/read", {{"error", {{"code", -1}, {"message", "a refuses"}}}});
  b.answer("resources/read", {{"error", {{"code", -2}, {"message", "b refuses"}}}});
  LiveGateway g;
  g.cfg.servers = {httpSpec("a", a.url()), httpSpec("b", b.url()), httpSpec("down", "http://127.0.0.1:1/mcp")};
  g.start();
  std::string s = g.open();

  auto prompts = g.call(s, "prompts/list")["result"]["prompts"];
  std::set<std::string> names;
  for (const auto& p : prompts) names.insert(p["name"].get<std::string>());
  // Compared as a set, so the test does not depend on the order in which the two lists are merged.
  EXPECT_EQ(names, (std::set<std::string>{"pa", "pb"}));
  // The answer carries the client's own id, here a string, and not a number the gateway made for
  // its own requests.
  EXPECT_EQ(g.call(s, "prompts/get", {{"name", "x"}}, "owner", "c-1"),
            json({{"jsonrpc", "2.0"}, {"id", "c-1"}, {"result", {{"messages", json::array()}}}}));
  auto refused = g.call(s, "resources/read");
  EXPECT_EQ(refused["id"], 7);
  // Either refusal will do, as the test does not fix which upstream's error is passed on.
  EXPECT_TRUE(refused["error"]["message"] == "a refuses" || refused["error"]["message"] == "b refuses");

  // Each upstream got the gateway's own initialize, then every later POST carried its session.
  auto init = a.received("initialize");
  // One initialize for several client calls: the connection belongs to the session and is used
  // again.
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"]["clientInfo"]["name"], "corvane-mcp-gateway");
  EXPECT_TRUE(init[0]["id"].is_number());
  EXPECT_EQ(a.received("notifications/initialized").size(), 1u);
  auto posts = a.http.requests("POST", "/mcp");
  // Also guards the range below, where begin() + 1 needs a list that is not empty.
  ASSERT_GE(posts.size(), 4u);
  for (const auto& r : std::vector(posts.begin() + 1, posts.end())) {  // all but the initialize
    EXPECT_EQ(r.headers.get("Mcp-Session-Id"), "up-session-1");
    EXPECT_EQ(r.headers.get("MCP-Protocol-Version"), "2025-06-18");
  }

  EXPECT_EQ(g.send("DELETE", "", "owner", s).status, 204);
  ASSERT_TRUE(a.http.waitForRequests("DELETE", "/mcp", 1));
  // The client's DELETE ends the upstream's session as well, under the id the upstream gave out
  // and not the client's.
  EXPECT_EQ(a.http.requests("DELETE", "/mcp")[0].headers.get("Mcp-Session-Id"), "up-session-1");
  EXPECT_EQ(g.call(s, "ping")["error"]["code"], -32600) << "the session is gone";
}

// The fake takes the request with 202 and sends no body, so there is nothing to pass on. The
// client must still get an error under its own id. Two methods are tried because dispatch sends
// them different ways: prompts/get to broadcast, tools/call to callTool.
TEST(McpGatewaySessions, AnUpstreamsAcceptedWithoutAnswerIsAnErrorNotAnEmptyResponse) {
  FakeMcpHttp a;
  a.handle("prompts/get", [](const json&, net::ResponseWriter& w) { w.writeHeader(202); });
  a.handle("tools/call", [](const json&, net::ResponseWriter& w) { w.writeHeader(202); });
  LiveGateway g;
  g.cfg.servers = {httpSpec("a", a.url())};
  g.start();
  std::string s = g.open();
  for (const char* method : {"prompts/get", "tools/call"}) {
    SCOPED_TRACE(method);
    // a__x names the tool x on server a, which tools/call needs to pick its upstream.
    auto r = g.call(s, method, {{"name", "a__x"}});
    EXPECT_EQ(r["id"], 7);
    EXPECT_FALSE(r.contains("result"));
    EXPECT_EQ(r["error"]["code"], -32603);
    EXPECT_EQ(r["error"]["message"], "upstream error: empty response");
  }
  auto records = g.usage->records();
  // Only the tools/call leaves a usage record, and it counts as 502 although the client's HTTP
  // status was 200.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, 502);
}

// Both sessions open at minute 0 and busy is used again at minute 20. At minute 31 the limit of 30
// minutes puts the cut at minute 1, so idle goes and busy stays.
TEST(McpGatewaySessions, IdleSessionsAreSweptAndTheirUpstreamsClosed) {
  FakeMcpHttp a;
  LiveGateway g;
  g.cfg.servers = {httpSpec("a", a.url()), stdioSpec("p", "echo")};
  g.start();
  std::string idle = g.open();
  std::string busy = g.open();
  ASSERT_EQ(g.gateway->sessionCount(), 2u);
  // Makes sure something is already sleeping on the manual clock before time is moved.
  ASSERT_TRUE(g.clock.waitForTimers(1));
  g.clock.advance(20min);
  EXPECT_EQ(g.call(busy, "ping")["result"], json::object());
  g.clock.advance(11min);  // idle: 31 minutes unused; busy: 11
  // Called directly, so the result does not depend on when the background loop wakes. If that loop
  // has swept already, this call finds nothing left to remove.
  g.gateway->sweep();
  EXPECT_EQ(g.gateway->sessionCount(), 1u);
  EXPECT_EQ(g.call(idle, "ping")["error"]["code"], -32600);
  EXPECT_EQ(g.call(busy, "ping")["result"], json::object());
  ASSERT_TRUE(a.http.waitForRequests("DELETE", "/mcp", 1));
}

// Two of the three stdio servers contribute no tools. Opening a session and listing tools must
// still come to an end, with the tools of ok alone, and a second session must be able to call
// them.
TEST(McpGatewaySessions, AStuckStdioServerHoldsNeitherItsCallerForEverNorOtherSessions) {
  LiveGateway g;
  // These 30 s are manual time. The ticker adds 100 ms per round and sleeps 5 ms, so a limit runs
  // out after 300 rounds, about 1.5 s of real time or somewhat more.
  g.cfg.timings.initDeadline = 30s;
  g.cfg.timings.toolListDeadline = 30s;
  g.cfg.servers = {stdioSpec("stuck", "stall"), stdioSpec("gone", "hang"), stdioSpec("ok", "echo")};
  g.start();
  // The manual clock drives the deadlines: advance it while requests wait.
  std::jthread ticker([&](std::stop_token stop) {  // stops and joins on every way out
    while (!stop.stop_requested()) {
      g.clock.advance(100ms);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string s1 = g.open();
  std::string s2 = g.open();
  auto tools = g.call(s1, "tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u) << tools.dump();
  EXPECT_EQ(tools[0]["name"], "ok__x");
  // The server name and two underscores go in front of the tool's name, which may contain two
  // underscores itself: y__z on ok becomes ok__y__z.
  EXPECT_EQ(tools[1]["name"], "ok__y__z");
  // The echo server returns the params it was sent, which shows that the prefix was taken off and
  // the arguments arrived unchanged.
  EXPECT_EQ(g.call(s2, "tools/call", {{"name", "ok__x"}, {"arguments", {{"k", 1}}}})["result"]["params"],
            json({{"name", "x"}, {"arguments", {{"k", 1}}}}));
}

// Lets calls race with the end of their session. A call may finish or fail depending on timing, so
// a result and an error both count; what matters is that each one is answered.
TEST(McpGatewaySessions, DeleteAndShutdownWhileCallsAreInFlightNeverCrash) {
  FakeMcpHttp a;
  a.handle("tools/call", [](const json& m, net::ResponseWriter& w) {
    // Holds the call open so that the DELETE has a chance to arrive in the middle of it.
    std::this_thread::sleep_for(20ms);
    w.headers().set("Content-Type", "application/json");
    (void)w.write(json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"ok", true}}}}).dump());
  });
  LiveGateway g;
  g.cfg.servers = {httpSpec("a", a.url()), stdioSpec("p", "echo")};
  g.start();
  for (int round = 0; round < 5; ++round) {
    std::string s = g.open();
    std::vector<std::jthread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i) {
      callers.emplace_back([&, i] {
        // Odd numbers go to the HTTP server a and even ones to the stdio server p, three calls
        // each per round.
        auto r = g.call(s, "tools/call", {{"name", i % 2 ? "a__t" : "p__t"}});
        if (r.contains("result") || r.contains("error")) ++answered;
      });
    }
    std::jthread closer([&] {
      g.send("DELETE", "", "owner", s);
      g.gateway->sweep();
    });
    // Destroying the jthreads joins them, so the count is final on the next line and no caller
    // touches answered once the round ends.
    callers.clear();
    EXPECT_EQ(answered, 6) << "every call got a JSON-RPC answer";
  }
  std::string last = g.open();
  // Declared after g, so it is destroyed and joined first, while the gateway object still exists.
  std::jthread caller([&] { (void)g.call(last, "tools/call", {{"name", "a__t"}}); });
  g.ctx.cancel();  // shutdown closes every session under the call
}

// The first material reply replaces the server old with fresh and brings a blocked pattern. The
// replies after it are 500s, which must leave both in place.
TEST(McpGatewayMaterial, ARefreshReplacesServersAndGuardrailsAFailureKeepsThemAndTheHeartbeatNamesThem) {
  FakeMcpHttp fresh;
  fresh.answer("tools/list", {{"tools", {{{"name", "t"}}}}});
  fresh.handle("tools/call", [](const json& m, net::ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    (void)w.write(json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"text", "secret stuff"}}}}).dump());
  });
  testing::FakeControlServer control;
  const std::string materialPath = "/api/mcp-servers/material";
  // Used for the first request only; the 500 set next answers the later ones. The entry with the
  // empty name must not become a server, and the status checked at the end names just one.
  control.replyJsonOnce("GET", materialPath, 200,
                        {{"servers", {{{"name", "fresh"}, {"url", fresh.url()}}, {{"name", ""}, {"url", "x"}}}},
                         {"guardrails", {{"blocked_patterns", {"secret"}}}}});
  control.replyJson("GET", materialPath, 500, {{"error", "down"}});
  control.replyJson("PATCH", "/api/devices/dev-1/mcp-gateway-status", 200, json::object());
  LiveGateway g;
  g.cfg.baseUrl = control.url();
  g.cfg.token = "device-token";
  // Nothing useful answers at this address, so old offers no tools. A count of 1 therefore means
  // that fresh has taken its place.
  g.cfg.servers = {httpSpec("old", "http://127.0.0.1:1/mcp")};
  g.cfg.statusReporter = std::make_shared<gateway::GatewayControlStatus>(
      gateway::gatewayStatus({control.url(), "dev-1", "device-token", nullptr}, std::string(kStatusPath)));
  g.start();
  ASSERT_TRUE(control.waitFor("GET", materialPath, 1));
  auto req = control.requests("GET", materialPath)[0];
  EXPECT_EQ(req.rawQuery, "device_id=dev-1");
  EXPECT_EQ(req.headers.get("Authorization"), "Bearer device-token");
  auto toolCount = [&] {
    // Opens a new session for each try, because a session connects to the servers the store lists
    // at that moment and would not show a later refresh.
    std::string session = g.open();
    return g.call(session, "tools/list")["result"]["tools"].size();
  };
  size_t tools = 0;
  // That the request arrived does not mean its reply is already in the store, so this polls: up to
  // 250 tries with pauses of 20 ms, at least 5 s before it gives up.
  for (int i = 0; i < 250 && tools != 1; ++i) {  // until the first refresh is in place
    tools = toolCount();
    if (tools != 1) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(tools, 1u);
  // The second refresh fails and changes nothing. Timers other than the refresh's wait
  // (the sweep, the heartbeat, calls under a time limit) share the clock: move on until
  // the refresh asked again.
  bool second = false;
  // Each step moves the clock by the default refresh period and then waits up to 200 ms of real
  // time for the second request, about 10 s over 50 steps.
  for (int i = 0; i < 50 && !second; ++i) {
    g.clock.advance(5min);
    second = control.waitFor("GET", materialPath, 2, 200ms);
  }
  ASSERT_TRUE(second);
  std::string s = g.open();
  EXPECT_EQ(g.call(s, "tools/list")["result"]["tools"][0]["name"], "fresh__t");
  // The tool answers "secret stuff", which matches the pattern "secret" from the first material,
  // so the client gets an error in place of the result.
  EXPECT_EQ(g.call(s, "tools/call", {{"name", "fresh__t"}})["error"]["code"], -32010)
      << "the gateway-wide guardrails came with the material";

  ASSERT_TRUE(control.waitFor("PATCH", "/api/devices/dev-1/mcp-gateway-status", 1));
  // Takes the newest report, as an earlier one may date from before the refresh.
  auto status = control.received("PATCH", "/api/devices/dev-1/mcp-gateway-status").back();
  EXPECT_EQ(status["listen_port"], g.gateway->port());
  EXPECT_EQ(status["cert_sha256"], g.gateway->certFingerprint());
  EXPECT_EQ(status["local_servers"], 1);
}

}  // namespace
}  // namespace cv::mcp
