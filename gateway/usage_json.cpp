// JSON of the usage records.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "gateway/usage.hpp"

namespace cv::gateway {
namespace {

OrderedJson guardrailJson(const GuardrailEvent& e) {
  OrderedJson j{{"phase", e.phase}, {"layer", e.layer}};
  if (!e.category.empty()) j["category"] = e.category;
  // Set after the optional category, so that a category, when present, comes between layer and
  // action in the output.
  j["action"] = e.action;
  if (e.latencyMs != 0) j["latency_ms"] = e.latencyMs;
  return j;
}

}  // namespace

std::string usageRecordJson(const UsageRecord& r) {
  OrderedJson j;
  if (!r.userId.empty()) j["user_id"] = r.userId;
  j["gateway_kind"] = r.gatewayKind;
  if (!r.deviceId.empty()) j["device_id"] = r.deviceId;
  j["route"] = r.route;
  j["provider"] = r.provider;
  j["model"] = r.model;
  if (!r.endUser.empty()) j["end_user"] = r.endUser;
  // Zero counts, latency and status are still written, unlike the empty strings above, which leave
  // their key out.
  j["prompt_tokens"] = r.promptTokens;
  j["completion_tokens"] = r.completionTokens;
  j["latency_ms"] = r.latencyMs;
  j["status"] = r.status;
  // Without an event the key is missing altogether, not null.
  if (r.guardrail) j["guardrail"] = guardrailJson(*r.guardrail);
  return jsonCompact(j);
}

}  // namespace cv::gateway
