#pragma once
// A whole AI gateway for tests: on a free loopback port with its state in a fresh folder,
// authenticating through a fake control server that also serves the routing material, the
// allowance and the usage endpoint, and called over HTTPS pinned to its certificate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.hpp"
#include "gateway/ai_gateway.hpp"
#include "gateway/auth_validator.hpp"
#include "gateway/stores_test_util.hpp"
#include "gateway/test_control.hpp"
#include "hosted/control_plane_validator.hpp"
#include "hosted/test_node.hpp"
#include "testing/temp_dir.hpp"

namespace cv::gateway::test {

inline constexpr const char* kOwner = "u-owner";
inline constexpr const char* kOwnerToken = "owner-token";
inline constexpr const char* kUsagePath = "/api/ai-usage";
inline constexpr const char* kAllowancePath = "/api/ai-usage/allowance";

// What the client of a reply whose target broke after its status line sees: a cut-off reply
// once bytes went out (`headSent`), else a 502 naming the failure.
inline void expectBrokenReply(const Result<net::Client::Full>& res, bool headSent, const std::string& what) {
  if (headSent) {
    EXPECT_FALSE(res) << what << ": a cut reply must not end cleanly: " << res->status;
    return;
  }
  ASSERT_TRUE(res) << what << ": " << res.error().message();
  EXPECT_EQ(res->status, 502) << what;
  EXPECT_TRUE(res->body.starts_with(R"({"error":"upstream reply failed: )")) << what << ": " << res->body;
}

struct LiveGateway : hosted::test::ServingHarness {
  LiveGateway() {
    keys.setToken(kOwnerToken, kOwner);
    control().replyJson("GET", kServersPath, 200, {{"servers", Json::array()}});
    control().replyJson("GET", kKeysPath, 200, {{"providers", Json::object()}});
    control().replyJson("GET", kRoutesPath, 200, {{"routes", Json::object()}});
    control().replyJson("POST", kUsagePath, 200, Json::object());
    cfg.userId = kOwner;
    cfg.deviceId = "dev-self";
    cfg.baseUrl = keys.url();
    cfg.token = "device-token";
    cfg.stateDir = state.path();
    cfg.listenHost = "127.0.0.1";
    cfg.pinnedPort = 0;
    cfg.clock = &clock;
    GatewayAuthOptions auth;
    auth.baseUrl = keys.url();
    auth.fallback = std::make_shared<hosted::ControlPlaneValidator>(keys.url(), std::make_shared<net::Client>());
    auth.clock = &clock;
    cfg.authValidator = std::make_shared<GatewayAuthValidator>(auth);
  }
  ~LiveGateway() { (void)stopServing(); }

  testing::FakeControlServer& control() { return keys.control; }
  void servers(const Json& list) { control().replyJson("GET", kServersPath, 200, {{"servers", list}}); }
  void providers(const Json& map) { control().replyJson("GET", kKeysPath, 200, {{"providers", map}}); }
  void routes(const Json& material) { control().replyJson("GET", kRoutesPath, 200, material); }
  // Usage records go to the fake control server through the real reporter.
  void meter() {
    UsageReporterOptions o;
    o.baseUrl = keys.url();
    o.authToken = "device-token";
    cfg.usageReporter = std::make_shared<HttpUsageReporter>(o);
  }
  void allowance() {
    AllowanceOptions o;
    o.baseUrl = keys.url();
    o.authToken = "device-token";
    o.clock = &clock;
    cfg.allowanceGate = std::make_shared<HttpAllowanceGate>(o);
  }

  // With `refreshFirst` the stores are filled before serving starts; else only the refresh
  // loops of serving fill them.
  void start(AiGatewayParts parts = {}, bool refreshFirst = true) {
    auto g = AiGateway::start(ctx, cfg, std::move(parts));
    ASSERT_TRUE(g) << g.error().message();
    gateway = std::move(*g);
    if (refreshFirst) gateway->refreshNow(ctx);
    startServing(gateway->port(), gateway->certFingerprint(), [this](const Context&) { return gateway->serve(); });
  }

  Result<net::Client::Full> post(const std::string& path, std::string body, const std::string& bearer = kOwnerToken,
                                 net::Headers headers = {}) {
    if (!bearer.empty()) headers.set("Authorization", "Bearer " + bearer);
    headers.set("Content-Type", "application/json");
    return fetch("POST", path, std::move(headers), std::move(body));
  }
  Result<net::Client::Full> get(const std::string& path, const std::string& bearer = kOwnerToken) {
    net::Headers headers;
    if (!bearer.empty()) headers.set("Authorization", "Bearer " + bearer);
    return fetch("GET", path, std::move(headers), "");
  }
  // The usage records received so far, after waiting (bounded) for at least `n`.
  std::vector<Json> usage(size_t n) {
    EXPECT_TRUE(control().waitFor("POST", kUsagePath, n)) << "usage records: wanted " << n;
    return control().received("POST", kUsagePath);
  }

  KeyControl keys;
  testing::TempDir state;
  ManualClock clock;
  GatewayConfig cfg;
  std::unique_ptr<AiGateway> gateway;
};

}  // namespace cv::gateway::test
