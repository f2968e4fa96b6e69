/*
 * Exercises the pattern checks from a single text up to whole request and reply bodies, mostly
 * through tables of cases that pair a guardrail record and an input with the expected outcome.
 * Plain strings go through scrubContent and redactPII, and JSON bodies through apply and
 * applyResponse, which hand each text they find to scrubContent. Compiled patterns sit in a
 * process-wide cache, so state outlives a single test: a test that counts log lines needs pattern
 * texts that nothing compiled earlier in the same run.
 */
#include "guardrails/patterns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.hpp"
#include "testing/captured_log.hpp"

namespace cv::guardrails {
namespace {

// An empty action is not "redact", so a record built with the default blocks on a match. The
// model-based checks keep their default values, since only the three fields set here steer the
// pattern checks.
Guardrails withPatterns(std::vector<std::string> patterns, std::string action = "", bool pii = false) {
  Guardrails g;
  g.blockedPatterns = std::move(patterns);
  g.blockedAction = std::move(action);
  g.piiRedact = pii;
  return g;
}

// A body with one user message. Encoding puts object members in key order, which is why the
// expected bodies below have "content" before "role" and "messages" before "model".
std::string chat(std::string_view content) {
  Json body = {{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", content}}})}};
  return jsonCompact(body);
}

// The redaction rows pin the single forward pass. With "secret" then /REDACTED/, "a secret"
// becomes "a [REDACTED-BLOCKED]", and the second pattern then rewrites the word inside that token.
// With /BLOCKED/ first, the first search already lands on index 1, the next one starts at 2, and
// index 0 is never tried on the new token.
TEST(ScrubContent, BlocksOrRedactsThenRedactsPII) {
  struct Case {
    const char* name;
    Guardrails g;
    std::string text;
    std::string want;
    bool blocked;
  } cases[] = {
      {"literal in other letter case blocks", withPatterns({"secret"}), "my SeCrEt key", "my SeCrEt key", true},
      {"literal is not an expression", withPatterns({"a.b"}), "axb", "axb", false},
      {"literal dot matches a dot", withPatterns({"a.b"}), "A.B", "A.B", true},
      {"anchors kept: no match inside", withPatterns({"/^secret$/"}), "a secret here", "a secret here", false},
      {"anchors kept: whole text", withPatterns({"/^secret$/"}), "secret", "secret", true},
      {"expression keeps its letter case", withPatterns({"/Secret/"}), "secret", "secret", false},
      {"invalid and empty patterns skipped", withPatterns({"/(unclosed/", "", "/x+/"}), "xx", "xx", true},
      {"the first match ends a block", withPatterns({"one", "two"}, "block"), "one two", "one two", true},
      {"redact any case", withPatterns({"secret"}, "Redact"), "Secret and SECRET.",
       "[REDACTED-BLOCKED] and [REDACTED-BLOCKED].", false},
      {"redact every pattern in order", withPatterns({"/\\d{4}/", "key"}, "redact"), "key 1234",
       "[REDACTED-BLOCKED] [REDACTED-BLOCKED]", false},
      {"redact then PII", withPatterns({"token"}, "redact", true), "token to a@b.io",
       "[REDACTED-BLOCKED] to [REDACTED-EMAIL]", false},
      {"a block skips PII", withPatterns({"token"}, "", true), "token to a@b.io", "token to a@b.io", true},
      {"PII alone", withPatterns({}, "", true), "call 555-123-4567", "call [REDACTED-PHONE]", false},
      // Each pattern sees what the ones before it left, and only that.
      {"a later pattern sees an earlier token", withPatterns({"secret", "/REDACTED/"}, "redact"), "a secret",
       "a [[REDACTED-BLOCKED]-BLOCKED]", false},
      {"an earlier pattern does not see a later token", withPatterns({"/BLOCKED/", "secret"}, "redact"), "a secret",
       "a [REDACTED-BLOCKED]", false},
      {"a pattern made to match by an earlier one", withPatterns({"x", "/\\[REDACTED-BLOCKED\\]y/"}, "redact"), "xy",
       "[REDACTED-BLOCKED]", false},
      {"the block is the first pattern in order", withPatterns({"/(unclosed/", "zzz", "/a+/"}, "block"), "baaa", "", true},
  };
  for (const auto& c : cases) {
    Scrubbed s = scrubContent(c.g, c.text);
    EXPECT_EQ(s.blocked, c.blocked) << c.name;
    // The text is compared only when nothing blocked. A block returns before redaction, so its
    // text is no result to pass on, and the last row leaves its expected text empty.
    if (!c.blocked) {
      EXPECT_EQ(s.text, c.want) << c.name;
    }
  }
}

// In the spaced card number each of the 16 repetitions takes a digit and an optional separator, so
// the last one also takes the space, and the closing word boundary falls between that space and
// the "o". The date has 8 digits, too few for the 10 of a phone number or the 13 of a card. An SSN
// groups its digits 3-2-4, which the phone expression's 3-3-4 does not fit.
TEST(RedactPII, ExpressionsInTheirOrder) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"ssn 123-45-6789.", "ssn [REDACTED-SSN]."},  // not taken for a phone number
      {"call 555-123-4567 now", "call [REDACTED-PHONE] now"},
      {"call 1-555.123.4567", "call [REDACTED-PHONE]"},
      {"mail john.doe+tag@mail.example.org today", "mail [REDACTED-EMAIL] today"},
      {"card 4111 1111 1111 1111 ok", "card [REDACTED-CARD]ok"},  // the space after the digits goes too
      {"card 4111-1111-1111-1111", "card [REDACTED-CARD]"},
      {"a@b.io and 123-45-6789", "[REDACTED-EMAIL] and [REDACTED-SSN]"},
      {"order 12345 of 2024-01-02", "order 12345 of 2024-01-02"},
      {"x123-45-6789", "x123-45-6789"},  // no word boundary before the digits
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactPII(c.text), c.want) << c.text;
}

TEST(CompileBlocked, SkipsBadPatternsWithOneLogLineEach) {
  // The capture has to be in place before the first compile: a failure is cached as null, and
  // later calls with the same text return that null without logging again.
  testing::CapturedLog log;
  EXPECT_EQ(compileBlocked(""), nullptr);
  EXPECT_EQ(compileBlocked("/(unclosed here/"), nullptr);
  EXPECT_EQ(compileBlocked("/(unclosed here/"), nullptr);
  // Two calls, one line: the second was answered from the cache. The empty pattern adds no line
  // because it returns before the cache and the compiler are reached.
  EXPECT_EQ(log.count("[guardrails] blocked pattern \"/(unclosed here/\" skipped: missing )"), 1u);
  // Huge patterns: a repetition past RE2's bound, and a program past the memory bound.
  EXPECT_EQ(compileBlocked("/(y{1000}){1000}/"), nullptr);
  // Each count alone is within RE2's limit of 1000, but nested they multiply to 1,000,000, which
  // it refuses while parsing.
  EXPECT_EQ(log.count("[guardrails] blocked pattern \"/(y{1000}){1000}/\" skipped: invalid repetition size"), 1u);
  EXPECT_EQ(compileBlocked("/\\pL{1000}/"), nullptr);
  // Quoting doubles the backslash in the log line, so the four in this literal are two in the log
  // and one in the pattern itself.
  EXPECT_EQ(log.count("[guardrails] blocked pattern \"/\\\\pL{1000}/\" skipped: pattern too large"), 1u);
  // "/" alone is a literal slash; "//" the empty expression.
  auto slash = compileBlocked("/");
  // A single slash is too short for the "/re/" form, which needs at least two characters, so it is
  // quoted as literal text. The assertion must stop the test on null, as the next line
  // dereferences the pointer.
  ASSERT_NE(slash, nullptr);
  EXPECT_TRUE(re2::RE2::PartialMatch("a/b", *slash));
  auto kept = compileBlocked("/k[ae]y/");
  ASSERT_NE(kept, nullptr);
  // This compares pointers, not expressions: equality means that the very same compiled object
  // came back from the cache.
  EXPECT_EQ(compileBlocked("/k[ae]y/"), kept);  // compiled once
}

TEST(ScrubContent, PathologicalPatternRunsInLinearTime) {
  // A backtracking engine takes exponential time here; RE2 finishes at once.
  const std::string text = std::string(100000, 'a') + "b";
  // The closing "b" makes the match fail at the end of the text, after every way of splitting the
  // run of "a" between the two nested repetitions would have been open to a backtracking engine.
  EXPECT_FALSE(scrubContent(withPatterns({"/(a+)+$/"}), text).blocked);
  EXPECT_EQ(scrubContent(withPatterns({"/(a+)+$/"}, "redact"), text).text, text);
  // Here the expression covers the whole text, so all 100,001 characters collapse into one token.
  EXPECT_EQ(scrubContent(withPatterns({"/(a+)+b$/"}, "redact"), text).text, "[REDACTED-BLOCKED]");
}

// Covers which strings the request pass reads and when it hands back a new body. In the last UTF-8
// row the stray byte FF comes back as EF BF BD, the encoding of U+FFFD, because a changed body is
// encoded again and must be valid.
TEST(ApplyPatterns, RequestBodies) {
  const std::string parts = R"({"messages":[{"role":"user","content":[{"type":"text","text":"secret"}]}]})";
  // The irregular spacing and the "z" ahead of "messages" would not survive a new encoding.
  // Expecting no body here means the caller goes on sending the bytes it already has.
  const std::string spaced = R"({ "z": 1, "messages": [ {"role": "user", "content": "nothing here"} ] })";
  struct Case {
    const char* name;
    Guardrails g;
    std::string body;
    bool blocked;
    std::optional<std::string> want;  // nullopt: sent as it was
  } cases[] = {
      {"block", withPatterns({"secret"}), chat("a SECRET"), true, std::nullopt},
      {"redact", withPatterns({"secret"}, "redact"), chat("a secret"), false,
       R"({"messages":[{"content":"a [REDACTED-BLOCKED]","role":"user"}],"model":"m"})"},
      {"PII", withPatterns({}, "", true), chat("me: a@b.io"), false,
       R"({"messages":[{"content":"me: [REDACTED-EMAIL]","role":"user"}],"model":"m"})"},
      {"list of parts untouched", withPatterns({"secret"}), parts, false, std::nullopt},
      {"unchanged body byte-identical", withPatterns({"secret"}, "redact", true), spaced, false, std::nullopt},
      {"invalid pattern skipped", withPatterns({"/[z-a]/"}), chat("[z-a]"), false, std::nullopt},
      {"huge patterns skipped", withPatterns({"/(x{1000}){1000}/", "/\\pL{1000}/"}), chat(std::string(2000, 'x')),
       false, std::nullopt},
      {"prompt not screened", withPatterns({"secret"}), R"({"prompt":"secret"})", false, std::nullopt},
      {"not JSON passes", withPatterns({"secret"}), "secret", false, std::nullopt},
      {"invalid UTF-8 still blocked", withPatterns({"secret"}), "{\"messages\":[{\"content\":\"\xC3 secret\"}]}", true,
       std::nullopt},
      {"invalid UTF-8 redacted", withPatterns({"secret"}, "redact"), "{\"messages\":[{\"content\":\"secret\xFF\"}]}",
       false, "{\"messages\":[{\"content\":\"[REDACTED-BLOCKED]\xEF\xBF\xBD\"}]}"},
      {"nothing to do", Guardrails{}, chat("secret"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The call is qualified because the std::string argument would otherwise let
    // argument-dependent lookup find std::apply as well.
    Screened s = guardrails::apply(c.g, c.body);
    EXPECT_EQ(s.blocked, c.blocked) << c.name;
    EXPECT_EQ(s.reason, c.blocked ? kRequestBlocked : "") << c.name;
    // A missing body means either a block or no change, so callers have to look at `blocked`
    // before they fall back to the original.
    EXPECT_EQ(s.body, c.want) << c.name;
  }
}

TEST(ApplyPatterns, ResponseBodies) {
  // One choice carries both a message content and a text, and each holds a different match, so the
  // cases below can tell which of the two was read.
  const std::string reply =
      R"({"choices":[{"message":{"role":"assistant","content":"call 555-123-4567"},"text":"or secret"}],"id":"x"})";
  Screened redacted = applyResponse(withPatterns({"secret"}, "redact", true), reply);
  EXPECT_FALSE(redacted.blocked);
  EXPECT_EQ(redacted.body,
            R"({"choices":[{"message":{"content":"call [REDACTED-PHONE]","role":"assistant"},)"
            R"("text":"or [REDACTED-BLOCKED]"}],"id":"x"})");
  Screened blockedByText = applyResponse(withPatterns({"secret"}), reply);
  EXPECT_TRUE(blockedByText.blocked);
  EXPECT_EQ(blockedByText.reason, kResponseBlocked);
  // The four digits end the content string but not the body around it, so this matches only if the
  // pass screens each string by itself.
  Screened blockedByContent = applyResponse(withPatterns({"/\\d{4}$/"}), reply);
  EXPECT_TRUE(blockedByContent.blocked);
  // The request pass does not read choices, and the reply pass does not read messages.
  EXPECT_FALSE(guardrails::apply(withPatterns({"secret"}), reply).blocked);
  EXPECT_FALSE(applyResponse(withPatterns({"secret"}), chat("secret")).blocked);
}

TEST(ApplyPatterns, BodyTooDeepToReadIsBlocked) {
  testing::CapturedLog log;
  // One array more than the limit, inside an object that adds a further level. It sits in a member
  // the checks do not read, next to a harmless "hi", so the depth alone causes the block.
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  std::string request = R"({"messages":[{"content":"hi"}],"x":)" + deep + "}";
  std::string reply = R"({"choices":[{"text":"hi"}],"x":)" + deep + "}";
  // Even a record that redacts must block here, as there is no readable text to redact.
  Screened s = guardrails::apply(withPatterns({"secret"}, "redact"), request);
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(s.reason, kRequestBlocked);
  // The 512 is spelled out in the expected line, so a change of kMaxJsonDepth has to be made here
  // too.
  EXPECT_EQ(log.count("[guardrails] request body nested deeper than 512 levels cannot be screened: blocked"), 1u);
  Screened r = applyResponse(withPatterns({}, "", true), reply);
  EXPECT_TRUE(r.blocked);
  EXPECT_EQ(r.reason, kResponseBlocked);
  // Without pattern checks the pass returns before it reads the body, so depth does not matter.
  EXPECT_FALSE(guardrails::apply(Guardrails{}, request).blocked);  // no pattern checks configured
}

// The search is a plain substring search over the raw body, with no JSON parsing: a token counts
// wherever it stands, even right after an "x". "[REDACTED-PII]" is none of the five known tokens
// and sets neither flag.
TEST(RedactionLayers, FindsEachKindOfToken) {
  struct Case {
    const char* body;
    bool pii;
    bool blocked;
  } cases[] = {
      {"plain", false, false},           {"[REDACTED-EMAIL]", true, false}, {"x[REDACTED-SSN]", true, false},
      {"[REDACTED-CARD]", true, false},  {"[REDACTED-PHONE]", true, false}, {"[REDACTED-BLOCKED]", false, true},
      {"[REDACTED-PII]", false, false},  {"[REDACTED-PHONE] [REDACTED-BLOCKED]", true, true},
  };
  for (const auto& c : cases) {
    RedactionLayers l = redactionLayers(c.body);
    EXPECT_EQ(l.pii, c.pii) << c.body;
    EXPECT_EQ(l.blocked, c.blocked) << c.body;
  }
}

}  // namespace
}  // namespace cv::guardrails
