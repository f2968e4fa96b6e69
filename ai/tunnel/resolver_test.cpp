/*
 * Checks the resolver in two ways: called directly on hand-made requests, to see the chosen target
 * and the changed headers, and through a piped tunnel to a TLS server, to see what really arrives.
 * Gateways are simulated by publishing a port and fingerprint in LiveServers, and the object
 * returned by publish keeps the entry listed for as long as it lives.
 */
#include "ai/tunnel/resolver.hpp"

#include <gtest/gtest.h>

#include "testing/case_name.hpp"
#include "testing/fake_http_server.hpp"
#include "ai/tunnel/tunnel_test_util.hpp"

namespace cv::tunnel {
namespace {

using cv::testing::FakeHttpServer;
using cv::testing::PrintTo;
using cv::testing::Reply;

struct Route {
  const char* name;
  const char* path;
  const char* wantBase;  // "mcp", "a2a" or the AI URL
  // Also marks the gateway routes: the expected fingerprint is derived from it.
  bool tokenSet;
};

class TunnelResolverRoute : public ::testing::TestWithParam<Route> {};

TEST_P(TunnelResolverRoute, PicksTheTargetAndInjectsTheTokenOnlyForGateways) {
  const auto& c = GetParam();
  hosted::LiveServers live;
  auto mcp = live.publish(hosted::kLiveMcpGateway, {.port = 40001, .fingerprint = "aa"});
  auto a2a = live.publish(hosted::kLiveA2AGateway, {.port = 40002, .fingerprint = "bb"});
  // The empty URL selects the default AI backend, the address the non-gateway cases expect.
  auto resolve = tunnelResolver("", "device-token", &live);
  net::Request req;
  std::string path = c.path;
  // The resolver sees the path without its query: "/mcp?session=1" becomes "/mcp". Without a '?',
  // find gives npos and substr keeps the whole path.
  req.rawPath = path.substr(0, path.find('?'));
  req.headers.set("Authorization", "Bearer caller");
  auto t = resolve(req);
  ASSERT_TRUE(t);
  // The std::string on the right makes this compare text; two const char pointers would compare
  // addresses.
  std::string want = c.wantBase == std::string("mcp")   ? "https://127.0.0.1:40001"
                     : c.wantBase == std::string("a2a") ? "https://127.0.0.1:40002"
                                                        : c.wantBase;
  EXPECT_EQ(t->baseUrl, want);
  EXPECT_EQ(req.headers.get("Authorization"), c.tokenSet ? "Bearer device-token" : "Bearer caller");
  EXPECT_EQ(t->pinnedSha256, c.tokenSet ? (want.ends_with("40001") ? "aa" : "bb") : "");
  EXPECT_FALSE(t->skipVerify);
}

INSTANTIATE_TEST_SUITE_P(Paths, TunnelResolverRoute,
                         ::testing::Values(Route{"Mcp", "/mcp", "mcp", true},
                                           Route{"McpWithQuery", "/mcp?session=1", "mcp", true},
                                           Route{"McpBelow", "/mcp/tools", "mcp", true},
                                           Route{"A2aAgent", "/a2a/planner", "a2a", true},
                                           Route{"A2a", "/a2a", "a2a", true},
                                           Route{"McpxIsTheAi", "/mcpx", "http://127.0.0.1:11434", false},
                                           Route{"UpperCaseIsTheAi", "/MCP", "http://127.0.0.1:11434", false},
                                           Route{"Models", "/v1/models", "http://127.0.0.1:11434", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelResolver, AGatewayThatIsNotRunningGetsNeitherRequestNorToken) {
  hosted::LiveServers live;
  auto resolve = tunnelResolver("", "device-token", &live);
  // No caller header is set here, so the absence of Authorization afterwards shows that the token
  // was not added before the lookup failed.
  for (const char* path : {"/mcp", "/a2a/x"}) {
    net::Request req;
    req.rawPath = path;
    auto t = resolve(req);
    ASSERT_FALSE(t) << path;
    EXPECT_NE(t.error().message().find("is not running on this device"), std::string::npos);
    EXPECT_FALSE(req.headers.has("Authorization")) << path;
  }
  // Listed while it runs only.
  {
    // The inner scope ends the listing, and the same resolver, asked again below, no longer finds
    // the gateway. This shows that the lookup is made per request.
    auto listing = live.publish(hosted::kLiveMcpGateway, {.port = 1, .fingerprint = "cc"});
    net::Request req;
    req.rawPath = "/mcp";
    EXPECT_TRUE(resolve(req));
  }
  net::Request req;
  req.rawPath = "/mcp";
  EXPECT_FALSE(resolve(req));
}

TEST(TunnelResolver, OnlyALoopbackHttpsAiUrlSkipsVerification) {
  struct Case {
    const char* url;
    bool skip;
  } cases[] = {{"https://127.0.0.1:8443", true}, {"https://localhost:8443/", true},
               {"https://[::1]:8443", true},     {"https://ai.example:8443", false},
               {"https://10.0.0.5", false},      {"http://127.0.0.1:11434", false}};
  for (const auto& c : cases) {
    net::Request req;
    req.rawPath = "/v1/models";
    // A null `live` is enough, because this path goes to the AI backend and does not look up a
    // gateway.
    auto t = tunnelResolver(c.url, "tok", nullptr)(req);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->skipVerify, c.skip) << c.url;
    EXPECT_EQ(t->baseUrl, c.url);
  }
}

// Through the tunnel: the running gateway gets the token over a pinned connection; a
// listener with another certificate on the listed port gets nothing.
TEST(TunnelResolver, TheTokenReachesOnlyThePinnedGateway) {
  FakeHttpServer::Options tls;
  tls.tls = true;
  FakeHttpServer gateway(tls);
  gateway.on("POST", "/mcp", Reply(200).body("{\"ok\":true}"));
  hosted::LiveServers live;
  testing::PipeTunnel tunnel(tunnelResolver("", "device-token", &live));
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://device/mcp?x=1";
  req.body = "{}";
  req.headers.set("Authorization", "Bearer someone-else");
  // The wrong certificate goes first, so the check for zero requests is made before the gateway
  // has received any, and the second pass must then find exactly one.
  for (bool rightCertificate : {false, true}) {
    auto listing = live.publish(hosted::kLiveMcpGateway,
                                {.port = gateway.port(), .fingerprint = rightCertificate ? gateway.fingerprint() : std::string(64, 'a')});
    Context ctx;
    // `req` is passed by value and copied, so both passes send the same request, including the
    // caller's own Authorization header.
    auto reply = tunnel.tripper->roundTrip(ctx.withTimeout(std::chrono::seconds(20)), req);
    ASSERT_TRUE(reply) << reply.error().message();
    auto body = (*reply)->readAll();
    ASSERT_TRUE(body);
    if (!rightCertificate) {
      // The round trip itself succeeds: the mismatch is found on the device side and comes back
      // through the tunnel as an ordinary 502 reply.
      EXPECT_EQ((*reply)->status, 502);
      EXPECT_NE(body->find("certificate fingerprint mismatch"), std::string::npos) << *body;
      EXPECT_EQ(gateway.requests().size(), 0u);
    } else {
      EXPECT_EQ((*reply)->status, 200);
      ASSERT_EQ(gateway.requests().size(), 1u);
      // The gateway sees the device token in place of the caller's "Bearer someone-else", and the
      // query string arrives intact.
      EXPECT_EQ(gateway.requests()[0].headers.get("Authorization"), "Bearer device-token");
      EXPECT_EQ(gateway.requests()[0].rawQuery, "x=1");
    }
  }
}

}  // namespace
}  // namespace cv::tunnel
