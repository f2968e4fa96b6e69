#pragma once
// The guardrail checks the inference pipeline runs: on the request body before routing
// (blocked patterns and PII redaction, moderation, injection, the PII model) and on a whole
// JSON reply before it is relayed (patterns and PII, output moderation). The pipeline
// meters the events, answers blocks with 422 and marks degraded requests; what the checks
// do is the guardrail library's.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "gateway/route_config.hpp"
#include "gateway/usage.hpp"

namespace cv::gateway {

// The 422 texts of the checks; a block without a text of its own gets the first or second.
inline constexpr std::string_view kRequestBlockedText = "request blocked by a content guardrail";
inline constexpr std::string_view kResponseBlockedText = "response blocked by a content guardrail";
inline constexpr std::string_view kInjectionBlockedText = "blocked: prompt injection / jailbreak attempt";
inline constexpr std::string_view kPersonalDataBlockedText = "blocked: request contains personal data";

struct GuardrailVerdict {
  bool blocked = false;
  std::string blockText;            // the 422 text when blocked (a moderation verdict's reason)
  std::optional<std::string> body;  // the changed body, when a check changed it
  bool degraded = false;            // a model guard failed open
  std::vector<GuardrailEvent> events;  // in the order they happened, each metered
};

// The request being screened: its context and the caller's bearer token (which a guard
// model's call carries, as an inference attempt does).
struct GuardCall {
  const Context& ctx;
  const std::string& callerToken;
};

class GuardrailSteps {
 public:
  using Guardrails = cv::guardrails::Guardrails;
  virtual ~GuardrailSteps() = default;
  // Whether these guardrails screen 2xx JSON replies (only then is a reply read whole).
  virtual bool screensOutput(const Guardrails& g) const = 0;
  // The input checks, in order, on the request body; the first block ends them.
  virtual GuardrailVerdict screenInput(const GuardCall& call, const Guardrails& g, std::string_view body) = 0;
  // The output checks on a whole JSON reply body.
  virtual GuardrailVerdict screenOutput(const GuardCall& call, const Guardrails& g, std::string_view body) = 0;
};

// Checks nothing.
class NoGuardrails final : public GuardrailSteps {
 public:
  bool screensOutput(const Guardrails&) const override { return false; }
  GuardrailVerdict screenInput(const GuardCall&, const Guardrails&, std::string_view) override { return {}; }
  GuardrailVerdict screenOutput(const GuardCall&, const Guardrails&, std::string_view) override { return {}; }
};

}  // namespace cv::gateway
