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

struct GuardrailVerdict {
  bool blocked = false;
  std::string blockText;            // the 422 text when blocked
  std::optional<std::string> body;  // the changed body, when a check changed it
  bool degraded = false;            // a model guard failed open
  std::vector<GuardrailEvent> events;  // in the order they happened, each metered
};

class GuardrailSteps {
 public:
  virtual ~GuardrailSteps() = default;
  // Whether these guardrails screen 2xx JSON replies (only then is a reply read whole).
  virtual bool screensOutput(const Json& guardrails) const = 0;
  // The input checks, in order, on the request body; the first block ends them.
  virtual GuardrailVerdict screenInput(const Context& ctx, const Json& guardrails, std::string_view body) = 0;
  // The output checks on a whole JSON reply body.
  virtual GuardrailVerdict screenOutput(const Context& ctx, const Json& guardrails, std::string_view body) = 0;
};

// Checks nothing: what the gateway runs until a guardrail library is given.
class NoGuardrails final : public GuardrailSteps {
 public:
  bool screensOutput(const Json&) const override { return false; }
  GuardrailVerdict screenInput(const Context&, const Json&, std::string_view) override { return {}; }
  GuardrailVerdict screenOutput(const Context&, const Json&, std::string_view) override { return {}; }
};

}  // namespace cv::gateway
