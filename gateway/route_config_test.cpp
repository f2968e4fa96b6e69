/*
 * Checks the configuration reader from three sides: retry values are normalised through a table,
 * one full document is read and compared field by field, and a list of malformed documents must
 * each be refused. The last two go through parseRouteConfig, so they also cover the typed field
 * readers beneath it.
 */
#include "gateway/route_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cv::gateway {
namespace {

struct RetryCase {
  int64_t max;
  std::string backoff;
  int64_t delayMs;
  RetryPolicy want;
};

class RetryNormalise : public ::testing::TestWithParam<RetryCase> {};

// RetryPolicy's defaulted equality compares all three fields, so each row fixes max, backoff and
// delay together.
TEST_P(RetryNormalise, ClampsMaxReadsUnknownBackoffAsExponentialAndNegativeDelayAsZero) {
  const auto& c = GetParam();
  EXPECT_EQ(normalizeRetryPolicy(c.max, c.backoff, c.delayMs), c.want);
}

// Each clamp is hit from outside its range: 9 becomes 5, -2 becomes 0 and a delay of -10 becomes
// 0. INT64_MAX fails if the value is narrowed before it is clamped, and "Linear" shows that letter
// case counts.
INSTANTIATE_TEST_SUITE_P(
    Policies, RetryNormalise,
    ::testing::Values(RetryCase{9, "fibonacci", 100, {5, Backoff::Exponential, 100}},
                      RetryCase{-2, "linear", 50, {0, Backoff::Linear, 50}},
                      RetryCase{3, "constant", -10, {3, Backoff::Constant, 0}},
                      RetryCase{5, "", 0, {5, Backoff::Exponential, 0}},
                      RetryCase{1, "exponential", 7, {1, Backoff::Exponential, 7}},
                      RetryCase{INT64_MAX, "Linear", 1, {5, Backoff::Exponential, 1}}));

TEST(RouteConfig, ReadsRoutesRulesTargetsAndKeepsGuardrailsAsJson) {
  auto cfg = parseRouteConfig(R"({
    "routes": {
      "smart": {
        "strategy": "fallback",
        "targets": [
          {"type": "LOCAL", "model": "llama3", "timeout_ms": 1500,
           "retries": {"max": 9, "backoff": "linear", "delay_ms": -5}},
          {"type": "cloud", "provider": "openai", "model": "gpt-4o"}
        ],
        "rules": [{"when": [{"attr": "header", "op": "eq", "key": "X-Tier", "value": "gold"}],
                   "targets": [{"type": "cloud", "provider": "anthropic", "model": "claude"}]}],
        "guardrails": {"blocked_patterns": ["secret"]}
      },
      "bare": {}
    },
    "default": "smart",
    "auto_local_model": "phi3",
    "timeout_sec": 45
  })");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->defaultRoute, "smart");
  EXPECT_EQ(cfg->autoLocalModel, "phi3");
  // The document has no auto_cloud_model, so this is the default.
  EXPECT_EQ(cfg->autoCloudModel, "gpt-4o-mini");
  EXPECT_EQ(cfg->timeoutSec, 45);
  ASSERT_EQ(cfg->routes.size(), 2u);
  const NamedRoute& smart = cfg->routes.at("smart");
  EXPECT_EQ(smart.strategy, "fallback");
  ASSERT_EQ(smart.targets.size(), 2u);
  // The reader keeps the letter case; lowering it is left to route expansion.
  EXPECT_EQ(smart.targets[0].type, "LOCAL");
  EXPECT_EQ(smart.targets[0].timeoutMs, 1500);
  // The input was max 9 and delay -5, so the parser must pass its values through
  // normalizeRetryPolicy.
  EXPECT_EQ(smart.targets[0].retries, (RetryPolicy{5, Backoff::Linear, 0}));
  // No "retries" key leaves the policy unset instead of giving one with zero retries.
  EXPECT_FALSE(smart.targets[1].retries);
  ASSERT_EQ(smart.rules.size(), 1u);
  EXPECT_EQ(smart.rules[0].when[0].key, "X-Tier");
  EXPECT_EQ(smart.rules[0].targets[0].provider, "anthropic");
  ASSERT_TRUE(smart.guardrails);
  ASSERT_EQ(smart.guardrails->blockedPatterns.size(), 1u);
  EXPECT_EQ(smart.guardrails->blockedPatterns[0], "secret");
  EXPECT_FALSE(cfg->routes.at("bare").guardrails);
}

TEST(RouteConfig, RefusesWrongTypesAndOversizedText) {
  // Wrong types are tried at several depths, since each level has its own check. 1.5 fails for its
  // fraction, not for being a float, and [1] is valid JSON but no object.
  for (const char* bad : {R"({"routes": []})", R"({"timeout_sec": "30"})", R"({"timeout_sec": 1.5})",
                          R"({"routes": {"r": {"targets": [{"model": 3}]}}})",
                          R"({"routes": {"r": {"rules": [{"when": [{"attr": "model", "value": 5}]}]}}})",
                          R"({"routes": {"r": {"guardrails": "on"}}})",
                          R"({"routes": {"r": {"guardrails": {"blocked_patterns": "secret"}}}})", R"([1])", "not json"}) {
    EXPECT_FALSE(parseRouteConfig(bad)) << bad;
  }
  // The x's alone fill the limit of 4194304 bytes; the 15 bytes of JSON around them push the text
  // over it.
  std::string huge = R"({"default": ")" + std::string(kRouteJsonLimit, 'x') + R"("})";
  auto cfg = parseRouteConfig(huge);
  ASSERT_FALSE(cfg);
  // The message is checked too, so a refusal for some other reason does not pass as the size
  // limit.
  EXPECT_NE(cfg.error().message().find("over the limit"), std::string::npos) << cfg.error().message();
}

}  // namespace
}  // namespace cv::gateway
