#include "guardrails/patterns.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <optional>
#include <vector>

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
// Pattern lists kept with the set of all their expressions, by the list's text.
constexpr size_t kListCacheSize = 64;
// The set's matching memory; a text that outgrows it is read pattern by pattern instead.
constexpr int64_t kSetMaxMem = int64_t{32} << 20;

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

// Expressions applied to a text one after another, each to what the ones before left. A set
// of them all says which can match: the text is read once, and once more after each
// expression that matched, rather than once per expression.
class OrderedPatterns {
 public:
  void add(std::string_view expression, Compiled re) {
    if (set_ && set_->Add(re2::StringPiece(expression.data(), expression.size()), nullptr) < 0) set_.reset();
    res_.push_back(std::move(re));
  }
  void seal() {
    if (set_ && !set_->Compile()) set_.reset();
  }
  const re2::RE2& at(size_t i) const { return *res_[i]; }

  // The first expression from `from` on that matches `text`, or nullopt.
  std::optional<size_t> firstMatch(std::string_view text, size_t from) const {
    if (from >= res_.size()) return std::nullopt;
    if (set_) {
      std::vector<int> hits;
      re2::RE2::Set::ErrorInfo info{};
      bool any = set_->Match(re2::StringPiece(text.data(), text.size()), &hits, &info);
      if (any || info.kind == re2::RE2::Set::kNoError) {
        std::optional<size_t> first;
        for (int hit : hits) {
          auto i = static_cast<size_t>(hit);
          if (i >= from && (!first || i < *first)) first = i;
        }
        return first;
      }
      // The set ran out of memory on this text: one expression at a time.
    }
    for (size_t i = from; i < res_.size(); ++i)
      if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *res_[i])) return i;
    return std::nullopt;
  }

 private:
  std::vector<Compiled> res_;
  std::unique_ptr<re2::RE2::Set> set_ = std::make_unique<re2::RE2::Set>(setOptions(), re2::RE2::UNANCHORED);

  static re2::RE2::Options setOptions() {
    re2::RE2::Options options = patternOptions();
    options.set_max_mem(kSetMaxMem);
    return options;
  }
};

std::string listKey(const std::vector<std::string>& patterns) {
  std::string key;
  for (const auto& p : patterns) key.append(std::to_string(p.size())).append(":").append(p);
  return key;
}

// A record's blocked patterns that compile, in order, with their set.
std::shared_ptr<const OrderedPatterns> blockedList(const std::vector<std::string>& patterns) {
  static LruCache<std::string, std::shared_ptr<const OrderedPatterns>> lists(kListCacheSize);
  std::string key = listKey(patterns);
  if (auto cached = lists.get(key)) return *cached;
  auto list = std::make_shared<OrderedPatterns>();
  for (const auto& pattern : patterns)
    if (Compiled re = compileBlocked(pattern)) list->add(expressionOf(pattern), std::move(re));
  list->seal();
  lists.put(key, list);
  return list;
}

// Replaces the matches of each expression, in order, with `token(i)`.
template <class Token>
void replaceInOrder(std::string& text, const OrderedPatterns& patterns, Token token) {
  size_t from = 0;
  while (auto i = patterns.firstMatch(text, from)) {
    re2::RE2::GlobalReplace(&text, patterns.at(*i), token(*i));
    from = *i + 1;
  }
}

// Applied in this order: an SSN is taken before the phone expression could see its digits.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPIIExpressions = {{
    {R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})", kRedactedEmail},
    {R"(\b\d{3}-\d{2}-\d{4}\b)", kRedactedSsn},
    {R"(\b(?:\d[ \-]?){13,16}\b)", kRedactedCard},
    {R"(\b(?:\+?\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)", kRedactedPhone},
}};

const OrderedPatterns& piiPatterns() {
  static const OrderedPatterns patterns = [] {
    OrderedPatterns p;
    for (const auto& [expression, token] : kPIIExpressions)
      p.add(expression, std::make_shared<const re2::RE2>(re2::StringPiece(expression.data(), expression.size())));
    p.seal();
    return p;
  }();
  return patterns;
}

// GlobalReplace reads a backslash in the rewrite as a group reference; the tokens have none.
re2::StringPiece rewrite(std::string_view token) { return re2::StringPiece(token.data(), token.size()); }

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
  replaceInOrder(out, piiPatterns(), [](size_t i) { return rewrite(kPIIExpressions[i].second); });
  return out;
}

Scrubbed scrubContent(const Guardrails& g, std::string_view text) {
  Scrubbed out{std::string(text)};
  if (!g.blockedPatterns.empty()) {
    auto list = blockedList(g.blockedPatterns);
    if (!g.redactsBlocked()) {
      // Nothing is replaced, so the first pattern matching the text as it came blocks.
      out.blocked = list->firstMatch(out.text, 0).has_value();
      if (out.blocked) return out;
    } else {
      replaceInOrder(out.text, *list, [](size_t) { return rewrite(kRedactedBlocked); });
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
