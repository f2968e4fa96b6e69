/*
 * Turns the events of one agent call into usage records, each made from a fresh copy of the base
 * record. One call can therefore report twice, as a blocked send does: the block, then its 422.
 */
#include "a2a/call_meter.hpp"

namespace cv::a2a {

void CallMeter::call(int status) const {
  if (!reporter_) return;
  gateway::UsageRecord r = base_;
  r.route = agent_;
  r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started_).count();
  r.status = status;
  // Records outlive their request: the background context, never the request's.
  reporter_->report(Context::background(), r);
}

void CallMeter::blocked(std::string_view phase) const {
  if (!reporter_) return;
  gateway::UsageRecord r = base_;
  r.guardrail = gateway::GuardrailEvent{std::string(phase), "blocklist", "", "block", 0};
  reporter_->report(Context::background(), r);
}

}  // namespace cv::a2a
