/*
 * Checks how guardrail settings are read from JSON and how their action and fail-mode words are
 * understood. The reader tests parse a text, hand the result to guardrailsFromJson and compare
 * either the filled record or the exact error message. The remaining tests build a Guardrails by
 * hand and exercise its predicates, so they do not depend on the reader. The expected messages are
 * compared whole, so rewording an error means changing the table here too.
 */
#include "guardrails/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::guardrails {
namespace {

// Failures are recorded with EXPECT because the ASSERT macros need a function returning void. Each
// failed step then falls back to an empty object or a default record, so the calling test can go
// on without reading a value that is not there.
Guardrails mustRead(std::string_view text) {
  auto json = parseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  auto g = guardrailsFromJson(json ? *json : Json::object());
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return g ? *g : Guardrails{};
}

// The words are expected back exactly as written: "Redact" and "CLOSED" keep their capitals,
// because folding case is left to the code that interprets them. The unknown future_field must not
// make the read fail.
TEST(GuardrailsFromJson, ReadsEveryField) {
  Guardrails g = mustRead(R"({
    "pii_redact": true, "blocked_patterns": ["secret", "/^x+$/"], "blocked_action": "Redact",
    "moderation": {"enabled": true, "model": "m1", "fail_mode": "closed",
                   "input": {"S1": "flag", "S10": "block"}, "output": {"S2": "block"}},
    "injection": {"enabled": true, "action": "flag", "model": "m2", "fail_mode": "open"},
    "pii_model": {"enabled": true, "action": "block", "model": "m3", "fail_mode": "CLOSED"},
    "future_field": {"anything": [1, 2]}})");
  EXPECT_TRUE(g.piiRedact);
  EXPECT_EQ(g.blockedPatterns, (std::vector<std::string>{"secret", "/^x+$/"}));
  EXPECT_EQ(g.blockedAction, "Redact");
  EXPECT_TRUE(g.moderation.enabled);
  EXPECT_EQ(g.moderation.model, "m1");
  EXPECT_EQ(g.moderation.failMode, "closed");
  EXPECT_EQ(g.moderation.input, (std::map<std::string, std::string>{{"S1", "flag"}, {"S10", "block"}}));
  EXPECT_EQ(g.moderation.output, (std::map<std::string, std::string>{{"S2", "block"}}));
  EXPECT_TRUE(g.injection.enabled);
  EXPECT_EQ(g.injection.action, "flag");
  EXPECT_EQ(g.injection.model, "m2");
  EXPECT_EQ(g.injection.failMode, "open");
  EXPECT_TRUE(g.piiModel.enabled);
  EXPECT_EQ(g.piiModel.action, "block");
  EXPECT_EQ(g.piiModel.model, "m3");
  EXPECT_EQ(g.piiModel.failMode, "CLOSED");
}

TEST(GuardrailsFromJson, AbsentAndNullFieldsKeepZeroValues) {
  // Three ways of leaving a setting out: no key at all, null for each top-level key, and null or
  // missing keys inside nested objects.
  for (const char* text : {R"({})",
                           R"({"pii_redact": null, "blocked_patterns": null, "blocked_action": null,
                               "moderation": null, "injection": null, "pii_model": null})",
                           R"({"moderation": {"enabled": null, "input": null}, "injection": {}, "pii_model": {}})"}) {
    Guardrails g = mustRead(text);
    EXPECT_FALSE(g.piiRedact) << text;
    EXPECT_TRUE(g.blockedPatterns.empty()) << text;
    EXPECT_TRUE(g.blockedAction.empty()) << text;
    EXPECT_FALSE(g.moderation.enabled) << text;
    EXPECT_TRUE(g.moderation.input.empty()) << text;
    EXPECT_FALSE(g.injection.enabled) << text;
    EXPECT_FALSE(g.piiModel.enabled) << text;
    EXPECT_FALSE(g.patternChecks()) << text;
  }
}

// The message gives the path down to the bad field, so {"moderation": {"enabled": 1}} yields
// "guardrails: moderation: enabled: want a boolean". A number is not taken as a boolean, and one
// bad entry in a list or map fails the whole read.
TEST(GuardrailsFromJson, WrongTypeNamesTheField) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([])", "guardrails: want an object"},
      {R"({"pii_redact": "yes"})", "guardrails: pii_redact: want a boolean"},
      {R"({"blocked_patterns": "secret"})", "guardrails: blocked_patterns: want a list of strings"},
      {R"({"blocked_patterns": ["a", 1]})", "guardrails: blocked_patterns: want a list of strings"},
      {R"({"blocked_action": 1})", "guardrails: blocked_action: want a string"},
      {R"({"moderation": []})", "guardrails: moderation: want an object"},
      {R"({"moderation": {"enabled": 1}})", "guardrails: moderation: enabled: want a boolean"},
      {R"({"moderation": {"input": {"S1": true}}})", "guardrails: moderation: input: want an object of strings"},
      {R"({"moderation": {"output": ["S1"]}})", "guardrails: moderation: output: want an object of strings"},
      {R"({"injection": {"action": false}})", "guardrails: injection: action: want a string"},
      {R"({"pii_model": {"fail_mode": 0}})", "guardrails: pii_model: fail_mode: want a string"},
      {R"({"pii_model": "on"})", "guardrails: pii_model: want an object"},
  };
  for (const auto& c : cases) {
    auto json = parseJson(c.json);
    ASSERT_TRUE(json.has_value()) << c.json;
    auto g = guardrailsFromJson(*json);
    // This has to stop the test on failure, since the next line reads the error, which exists only
    // when the read failed.
    ASSERT_FALSE(g.has_value()) << c.json;
    EXPECT_EQ(g.error().message(), c.error) << c.json;
  }
}

// Every word goes through both predicates, which shows that neither reacts to the other's word. "
// closed" with its leading space does not count as closed, so words are not trimmed.
TEST(GuardrailsRecord, ActionAndFailModeWords) {
  struct Case {
    const char* word;
    bool redacts;
    bool closed;
  } cases[] = {
      {"redact", true, false}, {"REDACT", true, false}, {"closed", false, true}, {"Closed", false, true},
      {"", false, false},      {"block", false, false}, {" closed", false, false},
  };
  for (const auto& c : cases) {
    Guardrails g;
    g.blockedAction = c.word;
    EXPECT_EQ(g.redactsBlocked(), c.redacts) << c.word;
    EXPECT_EQ(failsClosed(c.word), c.closed) << c.word;
  }
}

TEST(GuardrailsRecord, PatternChecksWhenPIIOrAnyPattern) {
  Guardrails g;
  EXPECT_FALSE(g.patternChecks());
  g.piiRedact = true;
  EXPECT_TRUE(g.patternChecks());
  // PII redaction is switched off again so that the pattern list alone has to make the result
  // true.
  g.piiRedact = false;
  g.blockedPatterns = {""};
  EXPECT_TRUE(g.patternChecks());
}

}  // namespace
}  // namespace cv::guardrails
