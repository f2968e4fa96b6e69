#include "guardrails/patterns.hpp"

#include <re2/re2.h>

#include <array>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/lru_cache.hpp"
#include "base/text.hpp"
#include "guardrails/messages.hpp"

namespace cv::guardrails {
namespace {

// Memory for one expression's program and its matching caches. A pattern whose program
// does not fit does not compile (and is skipped); matching that outgrows it falls back to
// RE2's slower, still linear, engine.
constexpr int64_t kPatternMaxMem = int64_t{8} << 20;
// Compiled blocked patterns kept by their text: a route with 50 patterns is compiled once,
// not for every message of every request.
constexpr size_t kPatternCacheSize = 1024;
// How much of a skipped pattern its log line shows.
constexpr size_t kLoggedPatternBytes = 200;

using Compiled = std::shared_ptr<const re2::RE2>;

LruCache<std::string, Compiled>& patternCache() {
  static LruCache<std::string, Compiled> cache(kPatternCacheSize);
  return cache;
}

re2::RE2::Options patternOptions() {
  re2::RE2::Options options;
  options.set_max_mem(kPatternMaxMem);
  options.set_log_errors(false);
  return options;
}

// The text a pattern compiles from: "/re/" is the expression between the slashes, anything
// else its literal text in any letter case.
std::string expressionOf(std::string_view pattern) {
  if (pattern.size() >= 2 && pattern.front() == '/' && pattern.back() == '/')
    return std::string(pattern.substr(1, pattern.size() - 2));
  return "(?i)" + re2::RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
}

Compiled compileUncached(std::string_view pattern) {
  auto re = std::make_shared<const re2::RE2>(expressionOf(pattern), patternOptions());
  if (re->ok()) return re;
  CV_LOG("[guardrails] blocked pattern {} skipped: {}", goQuote(pattern.substr(0, kLoggedPatternBytes)), re->error());
  return nullptr;
}

struct PIIExpression {
  re2::RE2 re;
  std::string_view token;
};

// Applied in this order: an SSN is taken before the phone expression could see its digits.
const std::array<PIIExpression, 4>& piiExpressions() {
  static const std::array<PIIExpression, 4> expressions = {{
      {re2::RE2(R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})"), kRedactedEmail},
      {re2::RE2(R"(\b\d{3}-\d{2}-\d{4}\b)"), kRedactedSsn},
      {re2::RE2(R"(\b(?:\d[ \-]?){13,16}\b)"), kRedactedCard},
      {re2::RE2(R"(\b(?:\+?\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)"), kRedactedPhone},
  }};
  return expressions;
}

// GlobalReplace reads a backslash in the rewrite as a group reference; the tokens have none.
void replaceAll(std::string& text, const re2::RE2& re, std::string_view token) {
  re2::RE2::GlobalReplace(&text, re, re2::StringPiece(token.data(), token.size()));
}

// A body nested too deep to read would reach the upstream with content no check saw.
Screened blockUnreadable(std::string_view side, std::string_view reason) {
  CV_LOG("[guardrails] {} body nested deeper than {} levels cannot be screened: blocked", side, kMaxJsonDepth);
  return {std::nullopt, true, std::string(reason)};
}

Screened screen(const EditedBody& edited, std::string_view side, std::string_view reason) {
  if (edited.tooDeep) return blockUnreadable(side, reason);
  if (edited.stopped) return {std::nullopt, true, std::string(reason)};
  return {edited.body, false, {}};
}

TextEdit scrubEdit(const Guardrails& g, std::string& text) {
  Scrubbed s = scrubContent(g, text);
  if (s.blocked) return TextEdit::kStop;
  if (s.text == text) return TextEdit::kKeep;
  text = std::move(s.text);
  return TextEdit::kReplace;
}

}  // namespace

std::shared_ptr<const re2::RE2> compileBlocked(std::string_view pattern) {
  if (pattern.empty()) return nullptr;
  std::string key(pattern);
  if (auto cached = patternCache().get(key)) return *cached;
  Compiled re = compileUncached(pattern);
  patternCache().put(key, re);
  return re;
}

std::string redactPII(std::string_view text) {
  std::string out(text);
  for (const auto& e : piiExpressions()) replaceAll(out, e.re, e.token);
  return out;
}

Scrubbed scrubContent(const Guardrails& g, std::string_view text) {
  Scrubbed out{std::string(text)};
  const bool redact = g.redactsBlocked();
  for (const auto& pattern : g.blockedPatterns) {
    Compiled re = compileBlocked(pattern);
    if (!re) continue;
    if (redact) {
      replaceAll(out.text, *re, kRedactedBlocked);
    } else if (re2::RE2::PartialMatch(out.text, *re)) {
      out.blocked = true;
      return out;
    }
  }
  if (g.piiRedact) out.text = redactPII(out.text);
  return out;
}

Screened apply(const Guardrails& g, std::string_view body) {
  if (!g.patternChecks()) return {};
  EditedBody edited = editMessageContents(body, [&](std::string& text) { return scrubEdit(g, text); });
  return screen(edited, "request", kRequestBlocked);
}

Screened applyResponse(const Guardrails& g, std::string_view body) {
  if (!g.patternChecks()) return {};
  EditedBody edited = editChoiceTexts(body, [&](std::string& text) { return scrubEdit(g, text); });
  return screen(edited, "response", kResponseBlocked);
}

RedactionLayers redactionLayers(std::string_view body) {
  auto has = [&](std::string_view token) { return body.find(token) != std::string_view::npos; };
  return {has(kRedactedEmail) || has(kRedactedSsn) || has(kRedactedCard) || has(kRedactedPhone),
          has(kRedactedBlocked)};
}

}  // namespace cv::guardrails
