#pragma once
// The guardrail steps of the AI gateway's pipeline, on the guardrail library: on a request,
// the pattern pass, input moderation, injection detection and the PII model, in that order;
// on a whole JSON reply, the pattern pass and output moderation. Each decision becomes a
// guardrail event; a model guard that failed open marks the request degraded.
#include <memory>

#include "gateway/guard_classifier.hpp"
#include "gateway/guardrail_steps.hpp"
#include "guardrails/model_checks.hpp"

namespace cv::gateway {

class GatewayGuardrails final : public GuardrailSteps {
 public:
  explicit GatewayGuardrails(std::shared_ptr<const GuardClassifier> classifier,
                             Duration classifierLimit = cv::guardrails::kClassifierLimit);

  bool screensOutput(const Guardrails& g) const override;
  GuardrailVerdict screenInput(const GuardCall& call, const Guardrails& g, std::string_view body) override;
  GuardrailVerdict screenOutput(const GuardCall& call, const Guardrails& g, std::string_view body) override;

 private:
  cv::guardrails::ClassifierFunc classifierFor(const std::string& callerToken) const;

  std::shared_ptr<const GuardClassifier> classifier_;
  Duration limit_;
};

// The events of a model check's verdict: one per flagged code, with the action "block"
// when the verdict blocks and "flag" otherwise; one without a category for a block without
// codes; none for a verdict that neither blocks nor flags (a fail-open included).
std::vector<GuardrailEvent> verdictEvents(std::string_view layer, const cv::guardrails::GuardVerdict& v);

}  // namespace cv::gateway
