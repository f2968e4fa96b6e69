// JSON of the gateway's status report and health reply.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "gateway/status.hpp"

namespace cv::gateway {

// OrderedJson writes keys in the order they were first assigned, so moving a line here changes the
// body, which the tests compare as exact text.
std::string gatewayStatusJson(const GatewayStatusUpdate& u) {
  OrderedJson j;
  j["listen_port"] = u.listenPort;
  j["cert_sha256"] = u.certSha256;
  // An empty vector is written as [], not null, so the value is a list in every report.
  j["providers"] = u.providers;
  j["local_servers"] = u.localServers;
  j["last_error"] = u.lastError;
  return jsonCompact(j);
}

std::string gatewayHealthJson(int localServers, const std::vector<std::string>& sortedProviders, int64_t uptimeSec) {
  // Each inner pair starts with a string, so nlohmann builds an object; the keys assigned below
  // follow these three.
  OrderedJson j{{"version", "1.0.0"}, {"ready", true}, {"role", "gateway"}};
  j["local_servers"] = localServers;
  j["providers"] = sortedProviders;
  j["uptime_sec"] = uptimeSec;
  return jsonCompact(j);
}

}  // namespace cv::gateway
