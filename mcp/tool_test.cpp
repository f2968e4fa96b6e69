// The tool catalogue and tool calls through the gateway: prefixed names in server order,
// routing back, key scopes, content screening both ways and the usage records.
#include <gtest/gtest.h>

#include "mcp/content_screen.hpp"
#include "mcp/test_util.hpp"
#include "mcp/tool_catalogue.hpp"

namespace cv::mcp {
namespace {

using namespace test;
using namespace std::chrono_literals;

std::vector<std::string> names(const json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["name"]);
  return out;
}

// Two upstreams, b and a, each with x; b's tools/call echoes what it got.
struct TwoServers {
  FakeMcpHttp a, b;
  LiveGateway g;
  std::string session;
  explicit TwoServers(std::function<void(LiveGateway&)> setup = {}) {
    // y__z contains the separator itself, which shows whether only the first one splits a name.
    // The third entry has no name and should not be listed.
    json tools = {{"tools", {{{"name", "x"}, {"inputSchema", {{"type", "object"}}}}, {{"name", "y__z"}}, {{"title", "nameless"}}}}};
    a.answer("tools/list", tools);
    b.answer("tools/list", tools);
    for (auto* s : {&a, &b}) {
      s->handle("tools/call", [s](const json& m, net::ResponseWriter& w) {
        w.headers().set("Content-Type", "application/json");
        // The received params come back as text, so a test can parse them and see exactly what the
        // gateway sent.
        json result = {{"content", {{{"type", "text"}, {"text", m["params"].dump()}}}}};
        // This text contains the pattern that the guardrail test blocks.
        if (m["params"]["name"] == "leak") result = {{"content", {{{"type", "text"}, {"text", "the password is hunter2"}}}}};
        if (m["params"]["name"] == "fail") {
          (void)w.write(json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -5}, {"message", "tool failed"}}}}).dump());
          return;
        }
        (void)w.write(json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}).dump());
      });
    }
    // b is configured before a, so a listing that followed configuration order would show. It also
    // makes servers[1] the spec of a.
    g.cfg.servers = {httpSpec("b", b.url()), httpSpec("a", a.url())};
    // Runs before start, so the gateway starts with whatever the test has set.
    if (setup) setup(g);
    g.start();
    session = g.open();
  }
};

TEST(McpTools, ListedByServerNameAndCalledOnTheirOwner) {
  TwoServers t;
  // A call before any listing resolves by the first "__".
  auto early = t.g.call(t.session, "tools/call", {{"name", "b__y__z"}, {"arguments", {{"q", 1}}}}, "owner", "c9");
  EXPECT_EQ(early["id"], "c9");
  // b__y__z splits at its first separator into server b and tool y__z.
  EXPECT_EQ(json::parse(early["result"]["content"][0]["text"].get<std::string>()),
            json({{"name", "y__z"}, {"arguments", {{"q", 1}}}}));

  auto tools = t.g.call(t.session, "tools/list")["result"]["tools"];
  // The nameless entry is gone, and a comes first although b was configured first.
  EXPECT_EQ(names(tools), (std::vector<std::string>{"a__x", "a__y__z", "b__x", "b__y__z"}));
  EXPECT_EQ(tools[0]["inputSchema"], json({{"type", "object"}})) << "other members pass unchanged";

  auto called = t.g.call(t.session, "tools/call", {{"name", "b__x"}});
  // A call without arguments reaches the upstream without that member, not with null or an empty
  // object.
  EXPECT_EQ(json::parse(called["result"]["content"][0]["text"].get<std::string>()), json({{"name", "x"}}));
  EXPECT_EQ(t.a.received("tools/call").size(), 0u);
  auto b = t.b.received("tools/call");
  // The early b__y__z call and this b__x call.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1]["id"], 7) << "the client's id goes upstream";

  // a__fail is in no listing, so it has no recorded owner and the prefix routes it. The upstream's
  // own error code and message should reach the client unchanged.
  auto failed = t.g.call(t.session, "tools/call", {{"name", "a__fail"}});
  EXPECT_EQ(failed["error"], json({{"code", -5}, {"message", "tool failed"}}));

  // The first three fail while the params are read. c is no server of this session, and a bare x
  // cannot fall back to a sole upstream because there are two.
  struct Case {
    json params;
    int code;
    std::string message;
  } errors[] = {
      {json::object(), -32602, "tools/call requires a tool name"},
      {{{"name", ""}}, -32602, "tools/call requires a tool name"},
      {{{"name", 5}}, -32602, "tools/call requires a tool name"},
      {{{"name", "c__x"}}, -32601, "unknown tool: c__x"},
      {{{"name", "x"}}, -32601, "unknown tool: x"},
  };
  for (const auto& e : errors) {
    auto r = t.g.call(t.session, "tools/call", e.params);
    EXPECT_EQ(r["error"], json({{"code", e.code}, {"message", e.message}})) << e.params.dump();
  }
  auto records = t.g.usage->records();
  // These are the early call, b__x and a__fail. The five refused calls ended before metering
  // began, and a__fail counts as 200 because its upstream answered.
  ASSERT_EQ(records.size(), 3u) << "one per call that reached an upstream";
  for (const auto& r : records) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.userId, "u-owner");
    EXPECT_EQ(r.gatewayKind, "device");
    EXPECT_EQ(r.deviceId, "dev-1");
  }
  // The route is the server, while the model keeps the exposed name with its prefix.
  EXPECT_EQ(records[1].route, "b");
  EXPECT_EQ(records[1].model, "b__x");
}

TEST(McpTools, AKeysToolListLimitsWhatItSeesAndCalls) {
  TwoServers t;
  // Nothing after "tools:" is an empty list that permits no tool, unlike owner and svc, which see
  // everything. The entry named nothing matches no tool and has no effect.
  struct Case {
    std::string token;
    std::vector<std::string> listed;
    bool callsBx;
  } cases[] = {
      {"owner", {"a__x", "a__y__z", "b__x", "b__y__z"}, true},
      {"svc", {"a__x", "a__y__z", "b__x", "b__y__z"}, true},
      {"tools:", {}, false},
      {"tools:b__x,nothing", {"b__x"}, true},
      {"tools:a__x", {"a__x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    std::string s = t.g.open(c.token);
    EXPECT_EQ(names(t.g.call(s, "tools/list", json::object(), c.token)["result"]["tools"]), c.listed);
    // For tools:a__x the listing recorded no owner for b__x, but the prefix still resolves it. The
    // refusal is therefore "not permitted" and not "unknown tool".
    auto r = t.g.call(s, "tools/call", {{"name", "b__x"}}, c.token);
    if (c.callsBx) {
      EXPECT_TRUE(r.contains("result")) << r.dump();
    } else {
      EXPECT_EQ(r["error"], json({{"code", -32011}, {"message", "tool not permitted for this key: b__x"}}));
    }
  }
  int refused = 0;
  for (const auto& r : t.g.usage->records()) refused += r.status == 403;
  // One refusal each for the empty list and for tools:a__x.
  EXPECT_EQ(refused, 2);
}

TEST(McpTools, GuardrailsScreenArgumentsAndResults) {
  TwoServers t([](LiveGateway& g) {
    auto guard = std::make_shared<guardrails::Guardrails>();
    guard->piiRedact = true;
    // The first pattern is plain text; the second, between slashes, is a regular expression that
    // matches forbidden-12.
    guard->blockedPatterns = {"hunter2", "/forbidden-[0-9]+/"};
    g.cfg.guardrails = guard;
    // Server a has its own rules: only redaction.
    auto own = std::make_shared<guardrails::Guardrails>();
    own->piiRedact = true;
    g.cfg.servers[1].guardrails = own;
  });
  auto redacted = t.g.call(t.session, "tools/call",
                           {{"name", "b__x"}, {"arguments", {{"mail bob@example.com", {"mail bob@example.com", 42}}}}});
  ASSERT_TRUE(redacted.contains("result")) << redacted.dump();
  ASSERT_EQ(t.b.received("tools/call").size(), 1u);
  EXPECT_EQ(t.b.received("tools/call")[0]["params"]["arguments"],
            json({{"mail bob@example.com", {"mail [REDACTED-EMAIL]", 42}}}))
      << "strings redacted, keys and numbers unchanged";

  // The matching string sits inside a nested object, so screening only the top level would miss
  // it.
  auto blockedIn = t.g.call(t.session, "tools/call", {{"name", "b__x"}, {"arguments", {{"a", {{"b", "say forbidden-12"}}}}}});
  EXPECT_EQ(blockedIn["error"], json({{"code", -32010}, {"message", "tool call blocked by a content guardrail"}}));
  // Nothing in the params matches, so the block comes from the result, after the upstream has
  // already run the tool.
  auto blockedOut = t.g.call(t.session, "tools/call", {{"name", "b__leak"}});
  EXPECT_EQ(blockedOut["error"], json({{"code", -32010}, {"message", "tool result blocked by a content guardrail"}}));
  EXPECT_TRUE(t.g.call(t.session, "tools/call", {{"name", "a__leak"}}).contains("result")) << "a's own rules apply";
  // The two are the redacted b__x call and b__leak.
  EXPECT_EQ(t.b.received("tools/call").size(), 2u) << "the blocked call never went upstream";

  std::vector<std::string> seen;
  for (const auto& r : t.g.usage->records())
    seen.push_back(r.guardrail ? "guard:" + r.guardrail->phase : std::to_string(r.status));
  // In call order: b__x passes, the blocked input and the blocked output each give a guardrail
  // record followed by a 422, and a__leak passes.
  EXPECT_EQ(seen, (std::vector<std::string>{"200", "guard:input", "422", "guard:output", "422", "200"}));
}

TEST(ContentScreen, WalksEveryStringAndNeverLetsAnUnencodableRewriteThrough) {
  guardrails::Guardrails redact;
  // Matches é as one code point, which requires the pattern to work on characters and not bytes.
  redact.blockedPatterns = {"/\\x{e9}/"};
  redact.blockedAction = "redact";
  // é is the bytes C3 A9. Redacting f together with C3 would leave A9 alone, which is not valid
  // UTF-8, so the screen has to block instead of returning the rewrite.
  guardrails::Guardrails byteSplit;
  byteSplit.blockedPatterns = {"/f\\C/"};  // "f" and the first byte of "é"
  byteSplit.blockedAction = "redact";
  guardrails::Guardrails none;
  // The string lies under 400 nested arrays, to show that the walk still reaches it at that depth.
  std::string deep = std::string(400, '[') + "\"caf\xc3\xa9\"" + std::string(400, ']');
  struct Case {
    std::string name;
    const guardrails::Guardrails* g;
    std::string in, out;
    bool blocked;
  } cases[] = {
      {"no guardrails", nullptr, R"({"a":"é"})", R"({"a":"é"})", false},
      {"no pattern checks", &none, R"({"a":"é"})", R"({"a":"é"})", false},
      {"undecodable passes", &redact, "{nope", "{nope", false},
      {"redacted", &redact, R"({"caf\u00e9":["café",1]})", R"({"café":["caf[REDACTED-BLOCKED]",1]})", false},
      {"deep", &redact, deep, std::string(400, '[') + "\"caf[REDACTED-BLOCKED]\"" + std::string(400, ']'), false},
      {"a rewrite that breaks UTF-8 blocks", &byteSplit, R"({"a":"café"})", R"({"a":"café"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = screenJson(c.g, c.in);
    EXPECT_EQ(got.blocked, c.blocked);
    // The text of a blocked screening is not compared, as callTool discards it too.
    if (!c.blocked) {
      EXPECT_EQ(got.json, c.out);
    }
  }
}

TEST(ToolNames, TunnelUpstreamsKeepTheirNamesWithinTheirLocalServers) {
  // The empty name and the bare number 7 must be skipped in all three cases.
  std::string result = R"({"tools":[{"name":"fs__read"},{"name":"web__get"},{"name":"plain"},{"name":""},7]})";
  struct Case {
    std::string name;
    ToolSource source;
    std::vector<std::string> want;
  } cases[] = {
      {"ordinary", {"s", false, {}}, {"s__fs__read", "s__web__get", "s__plain"}},
      {"tunnel, any", {"@dev:d1", true, {}}, {"fs__read", "web__get", "plain"}},
      {"tunnel, local names", {"@dev:d1", true, {"fs"}}, {"fs__read", "plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // A null scope switches off key filtering, so only the naming rules decide what is listed.
    for (const auto& t : exposeTools(c.source, result, nullptr)) got.push_back(t.exposedName);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace cv::mcp
