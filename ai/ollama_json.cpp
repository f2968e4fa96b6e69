/*
 * Reads backend replies into records and writes the small request bodies. All three parsers reject
 * text that is not a JSON object, but they differ in how strict they are below that level: the tag
 * list tolerates gaps, while the OpenAI list insists on its shape.
 */
#include "ai/ollama_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::ai {

Result<std::vector<ModelInfo>> parseOllamaTags(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error().wrap("decode tags"));
  if (!doc->is_object()) return fail("decode tags: not an object");
  std::vector<ModelInfo> out;
  auto it = doc->find("models");
  // A missing or null "models" means no models; another type that is not a list is an error.
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return fail("decode tags: \"models\" is not a list");
  for (const auto& m : *it) {
    // One odd entry is skipped and does not spoil the list.
    if (!m.is_object()) continue;
    ModelInfo info;
    info.name = jsonString(m, "name");
    info.size = jsonInt(m, "size");
    // Without a "details" object the three fields keep their defaults.
    if (auto d = m.find("details"); d != m.end() && d->is_object()) {
      info.family = jsonString(*d, "family");
      info.parameterSize = jsonString(*d, "parameter_size");
      info.quantization = jsonString(*d, "quantization_level");
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<PullEvent> parsePullEvent(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("pull stream: not an object");
  PullEvent e;
  e.status = jsonString(*doc, "status");
  e.error = jsonString(*doc, "error");
  e.total = jsonInt(*doc, "total");
  e.completed = jsonInt(*doc, "completed");
  return e;
}

std::string ollamaPullBody(const std::string& model) {
  return jsonCompact(OrderedJson{{"name", model}, {"stream", true}});
}

std::string ollamaDeleteBody(const std::string& model) { return jsonCompact(OrderedJson{{"name", model}}); }

// Strict because detectEndpoints takes a successful parse as proof that a port serves models.
Result<std::vector<ModelInfo>> parseOpenAIModels(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error().wrap("decode models"));
  if (!doc->is_object()) return fail("decode models: not an object");
  auto data = doc->find("data");
  // The key itself must be there: {"data":null} is an empty list, but {} fails.
  if (data == doc->end() || !(data->is_array() || data->is_null()))
    return fail("decode models: no \"data\" list");
  std::vector<ModelInfo> out;
  if (data->is_null()) return out;
  for (const auto& m : *data) {
    // Unlike in the tag list, one such entry fails the whole body.
    if (!m.is_object()) return fail("decode models: entry is not an object");
    std::string id = jsonString(m, "id");
    if (!id.empty()) {
      ModelInfo info;
      info.name = id;
      out.push_back(std::move(info));
    }
  }
  return out;
}

}  // namespace cv::ai
