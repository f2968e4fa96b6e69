#include <nlohmann/json.hpp>

#include "guardrails/patterns.hpp"
#include "guardrails/payload.hpp"

namespace cv::guardrails {
namespace {

// Depth is bounded by the reader that made the value (kMaxJsonDepth), so recursion is safe.
bool walk(const Guardrails& g, nlohmann::json& value, PayloadScreen& out) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    Scrubbed s = scrubContent(g, text);
    if (s.blocked) {
      out.blocked = true;
      return false;
    }
    if (s.text != text) {
      text = std::move(s.text);
      out.changed = true;
    }
    return true;
  }
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) {
      if (!walk(g, item, out)) return false;
    }
  }
  return true;
}

}  // namespace

PayloadScreen screenPayload(const Guardrails& g, nlohmann::json& value) {
  PayloadScreen out;
  if (!g.patternChecks()) return out;
  walk(g, value, out);
  return out;
}

}  // namespace cv::guardrails
