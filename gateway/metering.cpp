/*
 * Turns the outcomes of one request into usage records. Each public call copies the base record,
 * fills in what differs and passes the copy to send, which reports it at once. The base stays
 * unchanged, so one meter can report several records for a request, such as two guardrail events
 * and the inference.
 */
#include "gateway/metering.hpp"

#include "base/text.hpp"

namespace cv::gateway {
namespace {

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string providerOf(const std::string& candidateName) {
  return startsWith(candidateName, "local:") ? std::string("local") : candidateName;
}

void RequestMeter::send(UsageRecord record) const {
  // Records outlive their request: the background context, never the request's.
  if (reporter_) reporter_->report(Context::background(), record);
}

void RequestMeter::inference(const std::string& candidateName, const std::string& model, int status,
                             const TokenUsage& tokens, Duration latency) const {
  if (!reporter_) return;
  UsageRecord r = base_;
  r.provider = providerOf(candidateName);
  r.model = model;
  r.promptTokens = tokens.promptTokens;
  r.completionTokens = tokens.completionTokens;
  r.latencyMs = millis(latency);
  r.status = status;
  send(std::move(r));
}

void RequestMeter::cacheHit(const TokenUsage& tokens, Duration latency) const {
  if (!reporter_) return;
  UsageRecord r = base_;
  r.provider = std::string(kCacheProvider);
  // No candidate answered, so the requested route stands in as the model.
  r.model = base_.route;
  r.promptTokens = tokens.promptTokens;
  r.completionTokens = tokens.completionTokens;
  r.latencyMs = millis(latency);
  r.status = 200;
  send(std::move(r));
}

void RequestMeter::guardrail(const GuardrailEvent& event) const {
  if (!reporter_) return;
  UsageRecord r = base_;
  r.provider = std::string(kGuardrailProvider);
  r.model = event.layer;
  r.latencyMs = event.latencyMs;
  // Only a block counts as refused; "redact" and "flag" are recorded as 200.
  r.status = event.action == "block" ? 422 : 200;
  r.guardrail = event;
  send(std::move(r));
}

}  // namespace cv::gateway
