/*
 * Writes the node's health reply and its status report as compact JSON text. Both builders pass
 * their model list through modelsJson, so a model has the same shape in either one. Nothing is
 * kept between calls: the text depends on the arguments alone.
 */
#include "ai/server_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::ai {
namespace {

OrderedJson modelJson(const ModelInfo& m) {
  OrderedJson j{{"name", m.name}, {"size", m.size}};
  // Name and size are always written, even when empty or zero; these three details are left out
  // when unknown instead of appearing as empty strings.
  if (!m.family.empty()) j["family"] = m.family;
  if (!m.parameterSize.empty()) j["parameter_size"] = m.parameterSize;
  if (!m.quantization.empty()) j["quantization"] = m.quantization;
  return j;
}

OrderedJson modelsJson(const std::optional<std::vector<ModelInfo>>& models) {
  // Null says that the list could not be had, while a backend that answered without models gives
  // []. Readers can tell the two apart only if this check stays.
  if (!models) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const auto& m : *models) list.push_back(modelJson(m));
  return list;
}

}  // namespace

std::string statusUpdateJson(const StatusUpdate& s) {
  OrderedJson j;
  j["listen_port"] = s.listenPort;
  j["cert_sha256"] = s.certSha256;
  j["models"] = modelsJson(s.models);
  j["ram_bytes"] = s.resources.ramBytes;
  j["vram_bytes"] = s.resources.vramBytes;
  j["gpu"] = s.resources.gpu;
  j["cpu_cores"] = s.resources.cpuCores;
  j["free_disk_bytes"] = s.resources.freeDiskBytes;
  j["last_error"] = s.lastError;
  j["backend_state"] = s.backendState;
  j["backend_progress"] = s.backendProgress;
  if (s.detectedEndpoints.empty()) {
    j["detected_endpoints"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const auto& e : s.detectedEndpoints) list.push_back({{"url", e.url}, {"port", e.port}, {"product", e.product}});
    j["detected_endpoints"] = std::move(list);
  }
  return jsonCompact(j);
}

std::string healthJson(const std::string& backend, const std::optional<std::vector<ModelInfo>>& models,
                       int64_t uptimeSec) {
  OrderedJson j{{"version", "1.0.0"}, {"ready", true}, {"backend", backend}};
  j["models"] = modelsJson(models);
  j["uptime_sec"] = uptimeSec;
  return jsonCompact(j);
}

}  // namespace cv::ai
