/*
 * Runs screenPayload over a nested message and checks what it rewrites, what it leaves alone and
 * when it blocks. Each case reads back one shallow string and one deep one, along with a number
 * and a key that must stay as they were.
 */
#include "guardrails/payload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::guardrails {
namespace {

using nlohmann::json;

Guardrails guards(std::vector<std::string> patterns, std::string action, bool pii) {
  Guardrails g;
  g.blockedPatterns = std::move(patterns);
  g.blockedAction = std::move(action);
  g.piiRedact = pii;
  return g;
}

// A message as agents exchange it: strings deep inside arrays and objects, beside keys,
// numbers and booleans that must never change.
const json kMessage = json::parse(R"({"role":"user","parts":[{"kind":"text","text":"mail ann@example.com"},
  {"kind":"data","data":{"secret":["deep SECRET here"],"count":3,"ok":true}}],"messageId":"m-1"})");

TEST(ScreenPayload, WalksEveryStringAtAnyDepth) {
  struct Case {
    const char* name;
    Guardrails g;
    bool blocked, changed;
    std::string wantText, wantDeep;
  } cases[] = {
      {"no pattern checks leaves it alone", guards({}, "", false), false, false, "mail ann@example.com",
       "deep SECRET here"},
      {"a blocked pattern deep inside blocks all", guards({"secret"}, "block", false), true, false, "", ""},
      {"redact reaches nested arrays", guards({"secret"}, "redact", false), false, true, "mail ann@example.com",
       "deep [REDACTED-BLOCKED] here"},
      {"PII redaction rewrites strings only", guards({}, "", true), false, true, "mail [REDACTED-EMAIL]",
       "deep SECRET here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since screening rewrites the value in place and would carry one
    // case's tokens into the next.
    json v = kMessage;
    auto got = screenPayload(c.g, v);
    EXPECT_EQ(got.blocked, c.blocked);
    // A block ends the walk at once, so the value is not a finished result and the blocked row
    // gives no expected strings.
    if (c.blocked) continue;
    EXPECT_EQ(got.changed, c.changed);
    EXPECT_EQ(v["parts"][0]["text"], c.wantText);
    EXPECT_EQ(v["parts"][1]["data"]["secret"][0], c.wantDeep);
    EXPECT_EQ(v["parts"][1]["data"]["count"], 3) << "numbers are not touched";
    EXPECT_TRUE(v["parts"][1]["data"].contains("secret")) << "keys are not screened";
  }
}

// The key would match "secret" in any letter case, but the walk queues member values only, and the
// number 1 is not a string.
TEST(ScreenPayload, KeysAreNeverScreened) {
  json v = {{"SECRET", 1}};
  auto got = screenPayload(guards({"secret"}, "block", false), v);
  EXPECT_FALSE(got.blocked);
  EXPECT_EQ(v, (json{{"SECRET", 1}}));
}

}  // namespace
}  // namespace cv::guardrails
