#pragma once
// The model checks, each asking a classifier: moderation by hazard category, prompt-injection
// detection and PII found by a model. Each has an action and a fail mode that decides what a
// classifier failure (time-out, transport error, bad status, bad reply) does: "closed"
// blocks, anything else lets the content through and marks the verdict failed open.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "guardrails/messages.hpp"
#include "guardrails/record.hpp"

namespace cv::guardrails {

// Each classifier call's limit.
inline constexpr Duration kClassifierLimit = std::chrono::seconds(6);
inline constexpr std::string_view kRedactedPII = "[REDACTED-PII]";

// (context, model, messages) -> the classifier's answer text, or an error.
using ClassifierFunc =
    std::function<Result<std::string>(const Context& ctx, const std::string& model, const std::vector<ModMsg>& msgs)>;

// The result of one model check.
struct GuardVerdict {
  std::string phase;  // "input" or "output"
  bool blocked = false;
  std::vector<std::string> flagged;  // category codes, sorted
  int64_t latencyMs = 0;  // of the classifier call
  bool failOpen = false;  // the classifier failed and the check let the content through
};
// {"phase", "blocked", "flagged" (left out when empty), "latency_ms", "fail_open" (left out when false)}
Json guardVerdictJson(const GuardVerdict& v);

// The codes in a guard model's answer: none when it is empty or its first line is "safe";
// else every match of \bS(?:1[0-3]|[1-9])\b in the whole answer.
std::vector<std::string> parseGuardVerdict(std::string_view answer);

struct ResolvedActions {
  bool blocked = false;
  std::vector<std::string> flagged;  // sorted
};
// Codes trimmed and upper-cased, empty ones and duplicates skipped; "flag" flags, "block"
// flags and blocks, anything else is ignored.
ResolvedActions resolveActions(const std::vector<std::string>& codes, const std::map<std::string, std::string>& actions);

// "blocked by content moderation: " + the flagged codes' names joined with ", ", or "request
// blocked by content moderation" when nothing was flagged.
std::string blockReason(const GuardVerdict& v);

// Moderation for `phase` ("output", anything else counts as "input"). Nothing happens (an
// empty verdict with the phase) when it is off, when the map of this phase is empty (so also
// when both are), when there are no messages or when there is no classifier.
GuardVerdict check(const Context& ctx, const Moderation& m, std::string_view phase, const std::vector<ModMsg>& msgs,
                   const ClassifierFunc& classify, Duration limit = kClassifierLimit);

// Prompt injection over the user messages; the phase is always "input". Detection flags
// "PG" and blocks unless the action is "flag".
GuardVerdict check(const Context& ctx, const Injection& inj, const std::vector<ModMsg>& msgs,
                   const ClassifierFunc& classify, Duration limit = kClassifierLimit);

struct PIIApplied {
  std::string text;  // with every finding replaced by kRedactedPII (unchanged on a block or failure)
  bool blocked = false;
  bool found = false;
  bool failedOpen = false;
};
// The PII model on one text.
PIIApplied apply(const Context& ctx, const PIIModel& p, std::string_view text, const ClassifierFunc& classify,
                 Duration limit = kClassifierLimit);

struct PIIRedacted {
  std::optional<std::string> body;  // set when some content changed
  bool blocked = false;
  bool found = false;
  bool failedOpen = false;
};
// The PII model on each string content of a request's messages, one call per message; the
// first block ends the pass.
PIIRedacted redactInputPII(const Context& ctx, std::string_view body, const PIIModel& p,
                           const ClassifierFunc& classify, Duration limit = kClassifierLimit);

}  // namespace cv::guardrails
