/*
 * Runs a whole gateway inside a test. LiveA2A registers its tokens and keys with a fake control
 * server and points the gateway's validator there; the test completes cfg, calls start() and sends
 * requests through call() or post(). What the gateway reports about them lands in RecordingUsage,
 * where the test reads it back.
 */
#pragma once
// What the A2A gateway's tests share: a gateway served on a free port, whose callers are
// checked by the real key validator against a control server that knows a few tokens and
// scoped keys, and whose usage records are kept in memory.
#include <mutex>
#include <string>
#include <vector>

#include "a2a/gateway.hpp"
#include "gateway/auth_validator.hpp"
#include "gateway/test_control.hpp"
#include "hosted/control_plane_validator.hpp"
#include "hosted/test_node.hpp"
#include "testing/temp_dir.hpp"

namespace cv::a2a::test {

// The user in the gateway's own configuration; the owner token and all four scoped keys below
// resolve to this user as well, so the keys differ only in their scope.
inline constexpr const char* kOwner = "u-owner";
inline constexpr const char* kOwnerToken = "owner-token";
// Resolves to another user than the gateway's, "u-stranger".
inline constexpr const char* kStrangerToken = "stranger-token";
inline constexpr const char* kServiceToken = "service-token";
inline constexpr const char* kAnyAgentKey = "cvgwk_any";         // no scope
inline constexpr const char* kPlannerKey = "cvgwk_planner";      // allow_agents ["planner"]
inline constexpr const char* kNoAgentKey = "cvgwk_no_agents";    // allow_agents []
inline constexpr const char* kToolsOnlyKey = "cvgwk_tools_only";  // allow_tools only: agents unrestricted

// Reports may come from a serving thread while the test reads, so both sides take the lock and
// records() hands out a copy.
class RecordingUsage final : public gateway::UsageReporter {
 public:
  void report(const Context&, const gateway::UsageRecord& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  std::vector<gateway::UsageRecord> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The call records (those without a guardrail event).
  std::vector<gateway::UsageRecord> calls() {
    std::vector<gateway::UsageRecord> out;
    // Walks the copy made by records(), so mu_ is not held here and is not locked twice.
    for (auto& r : records())
      if (!r.guardrail) out.push_back(r);
    return out;
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<gateway::UsageRecord> records_;
};

inline AgentSpec agentAt(std::string name, std::string url, std::string authValue = "") {
  AgentSpec spec;
  spec.name = std::move(name);
  spec.url = std::move(url);
  spec.authValue = std::move(authValue);
  return spec;
}

struct LiveA2A : hosted::test::ServingHarness {
  testing::TempDir state;
  gateway::test::KeyControl keys;
  std::shared_ptr<RecordingUsage> usage = std::make_shared<RecordingUsage>();
  A2AConfig cfg;
  std::unique_ptr<A2AGateway> gateway;

  LiveA2A() {
    keys.setToken(kOwnerToken, kOwner);
    keys.setToken(kStrangerToken, "u-stranger");
    keys.setKey(kAnyAgentKey, 200, R"({"user_id":"u-owner"})");
    keys.setKey(kPlannerKey, 200, R"({"user_id":"u-owner","allow_agents":["planner"]})");
    keys.setKey(kNoAgentKey, 200, R"({"user_id":"u-owner","allow_agents":[]})");
    keys.setKey(kToolsOnlyKey, 200, R"({"user_id":"u-owner","allow_tools":["x"]})");
    cfg.userId = kOwner;
    cfg.deviceId = "dev-a2a";
    cfg.serviceToken = kServiceToken;
    cfg.stateDir = state.path();
    cfg.listenHost = "127.0.0.1";
    // With 0 no port is fixed in advance; start() asks the gateway for the one it got.
    cfg.pinnedPort = 0;
    cfg.usageReporter = usage;
    gateway::GatewayAuthOptions auth;
    auth.baseUrl = keys.url();
    // The validator and its fallback ask the same fake control server, so a token and a key are
    // both known there.
    auth.fallback = std::make_shared<hosted::ControlPlaneValidator>(keys.url(), std::make_shared<net::Client>());
    cfg.authValidator = std::make_shared<gateway::GatewayAuthValidator>(auth);
  }
  // Serving ends before the members go, because the served function uses gateway through this
  // object.
  ~LiveA2A() { (void)stopServing(); }

  void start() {
    auto g = A2AGateway::start(ctx, cfg);
    // On failure this returns from start() only, with gateway still null.
    ASSERT_TRUE(g) << g.error().message();
    gateway = std::move(*g);
    startServing(gateway->port(), gateway->certFingerprint(), [this](const Context&) { return gateway->serve(); });
  }
  std::string url(const std::string& path) const { return ServingHarness::url(path); }

  Result<net::Client::Full> call(const std::string& method, const std::string& path, std::string body = {},
                                 const std::string& bearer = kOwnerToken, net::Headers headers = {}) {
    // An empty bearer adds no Authorization header, which lets a test call without credentials.
    if (!bearer.empty()) headers.set("Authorization", "Bearer " + bearer);
    if (!body.empty()) headers.set("Content-Type", "application/json");
    return fetch(method, path, std::move(headers), std::move(body));
  }
  Result<net::Client::Full> post(const std::string& path, std::string body, const std::string& bearer = kOwnerToken) {
    return call("POST", path, std::move(body), bearer);
  }
};

}  // namespace cv::a2a::test
