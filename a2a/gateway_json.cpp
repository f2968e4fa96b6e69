/*
 * Builds the health reply as compact JSON: fixed version, readiness and role, plus the caller's
 * agent count and uptime.
 */
#include <nlohmann/json.hpp>

#include "a2a/gateway.hpp"
#include "base/json.hpp"

namespace cv::a2a {

std::string a2aHealthJson(size_t agents, int64_t uptimeSec) {
  OrderedJson body;
  body["version"] = "1.0.0";
  body["ready"] = true;
  body["role"] = "a2a-gateway";
  body["agents"] = agents;
  body["uptime_sec"] = uptimeSec;
  return jsonCompact(body);
}

}  // namespace cv::a2a
