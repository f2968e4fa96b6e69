// JSON of the allowance check.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "gateway/allowance.hpp"

namespace cv::gateway {

Result<Allowance> parseAllowanceReply(std::string_view body) {
  auto reply = parseJson(body);
  if (!reply) return fail(reply.error());
  if (!reply->is_object()) return fail("allowance: reply is not an object");
  const Json* allowed = findKey(*reply, "allowed");
  const Json* reason = findKey(*reply, "reason");
  if (allowed && !allowed->is_boolean() && !allowed->is_null()) return fail("allowance: \"allowed\" is not a bool");
  if (reason && !reason->is_string() && !reason->is_null()) return fail("allowance: \"reason\" is not a string");
  Allowance a;
  // A missing or null "allowed" is a denial: {} gives false with the default reason. A wrong type
  // is an error instead, which HttpAllowanceGate turns into an allowed request.
  a.allowed = allowed && allowed->is_boolean() && allowed->get<bool>();
  if (reason && reason->is_string()) a.reason = reason->get<std::string>();
  // A null, missing or empty reason all end up here as an empty string.
  if (!a.allowed && a.reason.empty()) a.reason = kDefaultDenialReason;
  return a;
}

}  // namespace cv::gateway
