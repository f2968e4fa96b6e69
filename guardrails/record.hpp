#pragma once
// The guardrail settings the control server sends, per route, globally, and per MCP server
// or A2A agent: pattern checks (blocked patterns, PII redaction by expression) and model
// checks (moderation, prompt injection, PII found by a model).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace cv::guardrails {

inline constexpr std::string_view kDefaultModerationModel = "omni-moderation-latest";
inline constexpr std::string_view kDefaultGuardModel = "gpt-4o-mini";

struct Moderation {
  bool enabled = false;
  std::string model;     // empty: kDefaultModerationModel
  std::string failMode;  // "closed" (any case) blocks when the classifier fails
  // Category code -> "block" or "flag"; other codes and other actions are ignored.
  std::map<std::string, std::string> input;
  std::map<std::string, std::string> output;
};

struct Injection {
  bool enabled = false;
  std::string action;  // "flag" (any case) only flags; anything else blocks
  std::string model;   // empty: kDefaultGuardModel
  std::string failMode;
};

struct PIIModel {
  bool enabled = false;
  std::string action;  // "block" (any case) blocks; anything else redacts
  std::string model;   // empty: kDefaultGuardModel
  std::string failMode;
};

struct Guardrails {
  bool piiRedact = false;
  std::vector<std::string> blockedPatterns;
  std::string blockedAction;  // "redact" (any case) replaces matches; anything else blocks
  Moderation moderation;
  Injection injection;
  PIIModel piiModel;

  bool redactsBlocked() const;  // blockedAction is "redact"
  // Whether the pattern pass has anything to do ("pii_redact" or a blocked pattern).
  bool patternChecks() const;
};

// The record from its JSON object ("pii_redact", "blocked_patterns", "blocked_action",
// "moderation", "injection", "pii_model"). Absent and null fields keep their zero value and
// unknown ones are ignored; a field of another type is an error naming it.
Result<Guardrails> guardrailsFromJson(const Json& object);

// "closed" in any letter case: a classifier failure blocks.
bool failsClosed(std::string_view failMode);

}  // namespace cv::guardrails
