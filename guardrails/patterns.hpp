#pragma once
// The pattern checks, which need no model: blocked patterns (a case-insensitive literal, or
// "/re/" for a regular expression) that block or are redacted, and redaction of e-mail
// addresses, social security, card and phone numbers by fixed expressions. Patterns come
// from outside, so they run on RE2 only: linear time and a bounded program size.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guardrails/record.hpp"

namespace re2 {
class RE2;
}

namespace cv::guardrails {

inline constexpr std::string_view kRedactedBlocked = "[REDACTED-BLOCKED]";
inline constexpr std::string_view kRedactedEmail = "[REDACTED-EMAIL]";
inline constexpr std::string_view kRedactedSsn = "[REDACTED-SSN]";
inline constexpr std::string_view kRedactedCard = "[REDACTED-CARD]";
inline constexpr std::string_view kRedactedPhone = "[REDACTED-PHONE]";
inline constexpr std::string_view kRequestBlocked = "request blocked by a content guardrail";
inline constexpr std::string_view kResponseBlocked = "response blocked by a content guardrail";

// The expression of one blocked pattern; null for an empty pattern or one that does not
// compile (logged once per pattern text). Compiled patterns are kept, bounded, by text.
std::shared_ptr<const re2::RE2> compileBlocked(std::string_view pattern);

// The four PII expressions in their fixed order (e-mail, SSN, card, phone), every match
// replaced by its token.
std::string redactPII(std::string_view text);

struct Scrubbed {
  std::string text;
  bool blocked = false;
};
// Blocked patterns in order (redacted, or the first match blocks), then PII when set.
Scrubbed scrubContent(const Guardrails& g, std::string_view text);

struct Screened {
  std::optional<std::string> body;  // set when the pass changed the body
  bool blocked = false;
  std::string reason;  // kRequestBlocked or kResponseBlocked when blocked
};
// The request pass over the messages' string contents; only when patternChecks().
Screened apply(const Guardrails& g, std::string_view body);
// The reply pass over the choices' message contents and texts.
Screened applyResponse(const Guardrails& g, std::string_view body);

struct RedactionLayers {
  bool pii = false;      // a PII token is in the body
  bool blocked = false;  // kRedactedBlocked is in the body
};
RedactionLayers redactionLayers(std::string_view body);

}  // namespace cv::guardrails
