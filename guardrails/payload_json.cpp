#include <nlohmann/json.hpp>

#include <vector>

#include "base/text.hpp"
#include "guardrails/patterns.hpp"
#include "guardrails/payload.hpp"

namespace cv::guardrails {

PayloadScreen screenPayload(const Guardrails& g, nlohmann::json& value) {
  PayloadScreen out;
  if (!g.patternChecks()) return out;
  // Iterative, so a deeply nested value cannot exhaust the stack.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      auto& text = v->get_ref<std::string&>();
      Scrubbed s = scrubContent(g, text);
      if (s.blocked) {
        out.blocked = true;
        return out;
      }
      if (s.text == text) continue;
      if (!validUtf8(s.text)) {
        // The value could not be encoded again, and the original must not go on instead.
        out.blocked = out.unencodable = true;
        return out;
      }
      text = std::move(s.text);
      out.changed = true;
    } else if (v->is_object() || v->is_array()) {
      for (auto& item : *v) pending.push_back(&item);
    }
  }
  return out;
}

}  // namespace cv::guardrails
