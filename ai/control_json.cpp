/*
 * Turns control-server replies into plain structs and builds the body of a progress report. Each
 * parser fails when the text does not parse or its top level is not an object. Past that point a
 * model list that is missing or of the wrong type is read as empty, not as an error.
 */
#include "ai/control_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::ai {
namespace {

// Entries that are not strings are skipped, so ["a",1,"b"] gives a and b.
std::vector<std::string> stringList(const Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

Result<RuntimeRelease> parseRuntimeRelease(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("ai-runtime: not an object");
  return RuntimeRelease{jsonString(*doc, "version"), jsonString(*doc, "url"), jsonString(*doc, "sha256"),
                        jsonString(*doc, "archive"), jsonString(*doc, "bin_path")};
}

Result<DesiredModels> parseDesiredModels(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("ai-desired: not an object");
  return DesiredModels{stringList(*doc, "desired_models"), stringList(*doc, "remove_models")};
}

std::string modelProgressBody(const std::string& model, int percent) {
  return jsonCompact(OrderedJson{{"model", model}, {"percent", percent}});
}

}  // namespace cv::ai
